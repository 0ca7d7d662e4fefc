#!/usr/bin/env bash
# The batch mode when a file fails part-way (its reads, its copy's writes or
# its close) or a flush fails, and the order of its flushes and renames.
# Each table row is one case. (A full file system: batch_mounts_test.sh.)
#
# Usage: batch_faults_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/batch_tree.sh"
needs strace:strace

# --- failures part-way ---------------------------------------------------------
# A fault in the second of three files of a few blocks each: that one
# reported as the call that failed, and left as it was, its copy dropped; the
# others converted. The input's reads, or the copy's writes or its close (as
# a network file system reports a failed write-back there), fail part-way
# with EIO (tests/fault_shim.cpp); a copy is failed through its temporary
# name. b.scene is a scene, or one converted already (copied as it is).
#  placement  files    b.scene    fault on  kind   reported as
fault_rows=(
  "in-place   unnamed  scene      input     eio    read"
  "in-place   named    scene      input     eio    read"
  "suffix     unnamed  scene      input     eio    read"
  "suffix     named    scene      input     eio    read"
  "in-place   named    scene      copy      eio    write"
  "suffix     named    scene      copy      eio    write"
  "suffix     named    converted  copy      eio    write"
  "target     named    converted  copy      eio    write"
  "in-place   named    scene      copy      close  write"
  "suffix     named    scene      copy      close  write"
  "target     named    converted  copy      close  write"
)
declare -A input_named=([scene]=large [converted]=large.expected)
for row in "${fault_rows[@]}"; do
  read -r placement files input fault kind reported <<<"$row"
  case=$dir/fault-$placement-$files-$input-$fault-$kind
  rm -rf "$case" && mkdir -p "$case/tree"
  for name in a c; do cp "$dir/large" "$case/tree/$name.scene"; done
  cp "$dir/${input_named[$input]}" "$case/tree/b.scene"
  # The copy as the report names it, from the tree.
  copy=$(copy_of "$placement" b.scene)
  copy=${copy#tree/}
  [[ $copy != out/* ]] || copy=../$copy
  shown=b.scene
  faulty=b.scene
  if [ "$fault" = copy ]; then
    shown=$copy
    faulty="$case/$(dirname "$(copy_of "$placement" b.scene)")/.$(basename "$copy").scenetrim-*"
  fi
  shims=$fault_shim
  no_tmpfile=()
  [ "$files" = unnamed ] || { shims="$fault_shim $signal_shim" && no_tmpfile=(SCENETRIM_NO_TMPFILE=1); }
  status=0
  (cd "$case/tree" && env LD_PRELOAD="$shims" SCENETRIM_FAULT_PATH="$faulty" SCENETRIM_FAULT_AFTER=100000 \
    SCENETRIM_FAULT_KIND="$kind" "${no_tmpfile[@]}" "$program" "${placement_options[$placement]}" --jobs=1 \
    a.scene b.scene c.scene >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status, not 255")
  [ "$(cat "$dir/err")" = "ERROR: scenetrim could not $reported file '$shown'"$'\n'"$shown: Input/output error" ] ||
    problems+=("the report: $(cat "$dir/err")")
  for name in a c; do
    cmp -s "$case/$(copy_of "$placement" "$name.scene")" "$dir/large.expected" || problems+=("$name.scene not converted")
  done
  cmp -s "$case/tree/b.scene" "$dir/${input_named[$input]}" || problems+=("b.scene changed")
  [ "$placement" = in-place ] || [ ! -e "$case/$(copy_of "$placement" b.scene)" ] || problems+=("b.scene has a copy")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, $files, $input, the $fault failing ($kind) part-way" "${problems[@]}"
done

# A flush that fails (tests/fault_shim.cpp) in one job's group of three files
# in two folders, the first two in the first: a copy's fsync drops that copy
# alone, reported once, whichever of the side-by-side flushes it was (one),
# and publishes the others; a folder's fsync, after the names were given,
# reports each file of that folder once, and the others none.
#  placement  fault                         reported                     published
flush_rows=(
  "in-place   SCENETRIM_FAULT_FSYNC_FILE=1  one                          others"
  "in-place   SCENETRIM_FAULT_FSYNC_FILE=3  one                          others"
  "suffix     SCENETRIM_FAULT_FSYNC_FILE=2  one                          others"
  "target     SCENETRIM_FAULT_FSYNC_FILE=1  one                          others"
  "in-place   SCENETRIM_FAULT_FSYNC_DIR=1   a.scene,c.scene              a.scene,c.scene,sub/b.scene"
  "in-place   SCENETRIM_FAULT_FSYNC_DIR=2   sub/b.scene                  a.scene,c.scene,sub/b.scene"
  "target     SCENETRIM_FAULT_FSYNC_DIR=2   sub/b.scene                  a.scene,c.scene,sub/b.scene"
)
for row in "${flush_rows[@]}"; do
  read -r placement fault reported published <<<"$row"
  case=$dir/flush-$placement-${fault#SCENETRIM_FAULT_}
  rm -rf "$case" && mkdir -p "$case/tree/sub"
  for name in a.scene c.scene sub/b.scene; do cp "$dir/small" "$case/tree/$name"; done
  status=0
  (cd "$case/tree" && env LD_PRELOAD="$fault_shim" "$fault" "$program" "${placement_options[$placement]}" --jobs=1 \
    a.scene c.scene sub/b.scene >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status, not 255")
  if [ "$reported" = one ]; then
    # The copy whose flush failed is the one the report names.
    reported=$(sed -n "s/^ERROR: scenetrim could not write file '\(.*\)'\$/\1/p" "$dir/err" | head -n 1)
    [[ $reported != ../out/* ]] || reported=${reported#../out/}
    [ "$placement" != suffix ] || reported=${reported%.trimmed}
    published=
    for name in a.scene c.scene sub/b.scene; do
      [ "$name" = "$reported" ] || published+=$name,
    done
    [ -n "$reported" ] || reported=nothing
  fi
  expected_reports=()
  IFS=, read -ra names <<<"$reported"
  for name in "${names[@]}"; do
    copy=$(copy_of "$placement" "$name")
    copy=${copy#tree/}
    [[ $copy != out/* ]] || copy=../$copy
    expected_reports+=("ERROR: scenetrim could not write file '$copy'" "$copy: Input/output error")
  done
  [ "$(cat "$dir/err")" = "$(printf '%s\n' "${expected_reports[@]}")" ] || problems+=("the reports: $(cat "$dir/err")")
  for name in a.scene c.scene sub/b.scene; do
    copy=$case/$(copy_of "$placement" "$name")
    if [[ ,$published, == *",$name,"* ]]; then
      cmp -s "$copy" "$dir/small.expected" || problems+=("$name not published")
    elif [ "$placement" = in-place ]; then
      cmp -s "$copy" "$dir/small" || problems+=("$name changed")
    else
      [ ! -e "$copy" ] || problems+=("$name has a copy")
    fi
  done
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, $fault" "${problems[@]}"
done

# --- the order of flushes and renames ----------------------------------------
# Each name is given to a copy only after that copy's own fsync, which came
# after its last write, and a folder fsync follows the names before the next
# copy is written; a copy of 1 MiB or more (big.scene) starts its writeback
# (sync_file_range) before the next copy is written, a smaller one only at
# the flush; without the flush, none of these calls. The copies' flushes run
# on several threads: strace's split lines are joined again.
case=$dir/order
for sync in sync no-sync; do
  make_tree "$case/tree"
  options=(--in-place --jobs=1)
  [ "$sync" = sync ] || options+=(--no-sync)
  # shellcheck disable=SC2054 # strace's own list of calls
  run_env=(env LD_PRELOAD="$with_fault" strace -f -qq -e signal=none
    -e trace=write,copy_file_range,sync_file_range,fsync,close,linkat,rename,renameat,renameat2
    -o "$dir/trace")
  run "$case" "${options[@]}"
  run_env=(env LD_PRELOAD="$with_fault")
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status")
  mapfile -t -O "${#problems[@]}" problems < <(awk -v sync="$sync" '
    / <unfinished \.\.\.>$/ { held[$1] = $0; sub(/ <unfinished \.\.\.>$/, "", held[$1]); next }
    /<\.\.\. [a-z_0-9]+ resumed>/ { rest = $0; sub(/^.*resumed>/, "", rest); $0 = held[$1] rest }
    {
      call = $2; sub(/\(.*/, "", call)
      args = $0; sub(/^[0-9]+ +[a-z_0-9]+\(/, "", args)
      fd = args; sub(/[,)].*/, "", fd)
      ok = $0 ~ /= [0-9]+$/
    }
    (call == "write" && fd != 2) || call == "copy_file_range" {
      if (call == "copy_file_range") { split(args, a, ", "); fd = a[3] }
      for (other in copy) {  # the copies written before this one, judged once
        if (other == fd || copy[other] != "written") continue
        if (bytes[other] >= 1048576 && !started[other]) print "a large copy not started before the next was written"
        if (bytes[other] < 1048576 && started[other]) print "a small copy started before its flush"
        copy[other] = "judged"
      }
      copy[fd] = "written"; if (ok) bytes[fd] += $NF
      if (sync == "sync" && named) { print "a copy written before the folder flush"; named = 0 }
    }
    call == "sync_file_range" && ok { started[fd] = 1; flushes++ }
    call == "close" { delete copy[fd]; delete bytes[fd]; delete started[fd] }
    call == "fsync" && ok { if (fd in copy) { copy[fd] = "flushed"; flushes++ } else { folders++; named = 0 } }
    call == "linkat" && ok {
      linked = fd
      if (fd == "AT_FDCWD") { linked = args; sub(/^[^"]*"[^"]*\/fd\//, "", linked); sub(/".*/, "", linked) }
      if (sync == "sync" && copy[linked] != "flushed") print "a name before its copy was flushed: " $0
      named = 1; links++
    }
    call ~ /^rename/ && ok { named = 1 }
    END {
      if (links == 0) print "no name made"
      if (sync == "sync" && named) print "no folder flush after the last names"
      if (sync == "no-sync" && flushes + folders > 0) print "flushed without the flush"
    }' "$dir/trace")
  [ "${#problems[@]}" -eq 0 ] || fail "flush order, $sync" "${problems[@]}"
done

finish
