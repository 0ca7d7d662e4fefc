#!/usr/bin/env bash
# The batch mode, run as a user runs it: each placement over a tree of
# awkward names, the files it must refuse, failures part-way, a second run,
# signals at chosen calls and a rerun, the order of flushes and renames, and
# the progress line on a terminal. Each table row is one case.
#
# Usage: batch_mode_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
# The mounts (a failing file, a small file system) are made in a mount
# namespace of the test's own; the owners are tried as root only.
set -euo pipefail
program=$(realpath "$1")
fault_shim=$(realpath "$2")
signal_shim=$(realpath "$3")
source=$(cd "$4" && pwd)
if [ -z "${BATCH_MODE_UNSHARED:-}" ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  if ! unshare --mount "${as_root[@]}" true 2>/dev/null; then
    [ "${CI:-}" != true ] || { echo "no mount namespace to be had, and CI needs one"; exit 1; }
    echo "SKIP: batch_mode_test.sh needs a mount namespace (unshare --mount) for its small file system"
    exit 77  # ctest's skipped
  fi
  exec env BATCH_MODE_UNSHARED=1 unshare --mount "${as_root[@]}" bash "$0" "$@"
fi
for need in strace script; do
  command -v "$need" >/dev/null || { echo "$need is missing (./setup.sh test)"; exit 1; }
done
# The shims load beside a sanitizer's runtime; its leak check cannot run
# under strace.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"

dir=$(mktemp -d)
trap 'umount -q "$dir"/*/unreadable.scene "$dir/small-fs" 2>/dev/null || true; rm -rf "$dir"' EXIT
make_scenes "$source" "$dir"
"$program" "$dir/small" "$dir/small.expected"
"$program" "$dir/large" "$dir/large.expected"

good=("a.scene" "one two.scene" "-dash.scene" "sub dir/b.scene" "quote'd \"both\".scene" 'dollar $HOME.scene'
  "grün.scene" $'new\nline.scene' "big.scene" "deep/e/f.scene" "mode 600.scene" "mode 640.scene" "mode 755.scene")
declare -A input_of mode_of
for name in "${good[@]}"; do
  input_of[$name]=small
  [[ $name != *big* ]] || input_of[$name]=large
  mode=644
  [[ $name != *'mode '* ]] || { mode=${name##*mode } && mode=${mode%.scene}; }
  mode_of[$name]=$mode
done
# What each placement must refuse, one report each, and leave alone.
refused=("dir.scene" "fifo.scene" "missing.scene" "unreadable.scene")

# make_tree TREE: the good files, a link to one of them, and the refused ones.
make_tree() {
  local tree=$1 name
  rm -rf "$tree"
  mkdir -p "$tree"
  for name in "${good[@]}"; do
    [[ $name != */* ]] || mkdir -p "$tree/${name%/*}"
    cp "$dir/${input_of[$name]}" "$tree/$name"
    chmod "${mode_of[$name]}" "$tree/$name"
  done
  ln -s "sub dir/b.scene" "$tree/link.scene"
  mkdir "$tree/dir.scene"
  mkfifo "$tree/fifo.scene"
  # /proc/PID/mem of this shell: a regular file whose reads fail with EIO
  # for every user, root included.
  touch "$tree/unreadable.scene"
  mount --bind "/proc/$$/mem" "$tree/unreadable.scene"
}
unmount_tree() { umount -q "$1/unreadable.scene" 2>/dev/null || true; }

# The names of a tree's files, NUL-ended, as find gives them.
list_of() { (cd "$1" && printf '%s\0' "${good[@]}" link.scene "${refused[@]}"); }

# copy_of PLACEMENT NAME: where the copy of NAME goes, below the case's folder.
copy_of() {
  case $1 in
    in-place) echo "tree/$2" ;;
    suffix) echo "tree/$2.trimmed" ;;
    target) echo "out/$2" ;;
  esac
}
declare -A placement_options=([in-place]="--in-place" [suffix]="--suffix=.trimmed" [target]="--target-directory=../out")

status=0
# Where run puts standard output and error; a case run side by side with
# others has its own.
out=$dir/out
err=$dir/err
run() { # run CASE OPTION...: the program in CASE/tree, its list on stdin
  status=0
  # A umask that would take bits off every mode of the tree: in place, the
  # modes are kept all the same.
  (umask 077 && cd "$1/tree" && list_of . | "${run_env[@]}" "$program" "${@:2}" --files0-from=- >"$out" 2>"$err") ||
    status=$?
}
run_env=(env)

failed=0
fail() {
  echo "$1:"
  printf '  %s\n' "${@:2}"
  failed=1
}

# side_by_side FUNCTION ROW...: runs `FUNCTION NUMBER ROW` for each row,
# numbered from 1, each in the background, as many at a time as there are
# processors; what each prints is printed in order once all have ended. A
# case that printed anything (its failures) or ended with a status of its
# own fails the test. Standard error is passed on apart (the shell's word
# of a program killed on purpose), in order too.
side_by_side() {
  local function=$1 number=0 row finished code pid
  shift
  local pids=()
  declare -A ended_with=()
  for row in "$@"; do
    while [ "$(jobs -pr | wc -l)" -ge "$(nproc)" ]; do
      finished=
      code=0
      wait -n -p finished || code=$?
      [ -z "$finished" ] || ended_with[$finished]=$code
    done
    number=$((number + 1))
    "$function" "$number" "$row" >"$dir/$function-$number.report" 2>"$dir/$function-$number.stderr" &
    pids+=("$!")
  done
  for ((number = 1; number <= ${#pids[@]}; number++)); do
    pid=${pids[number - 1]}
    code=${ended_with[$pid]:-0}
    [ -n "${ended_with[$pid]:-}" ] || wait "$pid" || code=$?
    cat "$dir/$function-$number.stderr" >&2
    cat "$dir/$function-$number.report"
    [ "$code" -eq 0 ] || echo "$function $number ended with status $code"
    if [ "$code" -ne 0 ] || [ -s "$dir/$function-$number.report" ]; then
      failed=1
    fi
  done
}

# The temporary files left anywhere below a folder.
temporaries() { find "$1" -name '.*.scenetrim-*' -printf '%P\n'; }
# What standard error ends with after a run with --progress: its summary.
# A slow run may draw a progress line first, which the summary clears.
summary_in() { tail -n 1 "$1" | sed 's/.*\x1b\[K//'; }

# check PLACEMENT CASE WHAT...: the problems, one a line:
#   finished  every good file converted, inputs kept (copies), modes kept
#             (in place), or the input's less the umask of run (077: execute
#             bits kept, group's and others' dropped), the link kept (in place
#             it is refused, and what it names is converted as a file of the
#             tree)
#   whole     every final name holds its old file or its whole copy
#   clean     no temporary file
check() {
  local placement=$1 case=$2 name copy mode
  shift 2
  for what in "$@"; do
    for name in "${good[@]}"; do
      copy=$case/$(copy_of "$placement" "$name")
      expected=$dir/${input_of[$name]}.expected
      case $what in
        finished)
          cmp -s "$copy" "$expected" || echo "'$name' was not converted right"
          [ "$placement" = in-place ] || cmp -s "$case/tree/$name" "$dir/${input_of[$name]}" || echo "'$name' changed"
          mode=${mode_of[$name]}
          [ "$placement" = in-place ] || mode=$(printf '%o' $((8#$mode & 8#700)))
          if [ -e "$copy" ] && [ "$(stat -c %a "$copy")" != "$mode" ]; then
            echo "'$name' has mode $(stat -c %a "$copy"), not $mode"
          fi
          ;;
        whole)
          if [ -e "$copy" ] && ! cmp -s "$copy" "$expected" &&
            ! { [ "$placement" = in-place ] && cmp -s "$copy" "$dir/${input_of[$name]}"; }; then
            echo "'$name' is neither its old file nor its whole copy"
          fi
          ;;
      esac
    done
    case $what in
      finished)
        [ "$(readlink "$case/tree/link.scene")" = "sub dir/b.scene" ] || echo "link.scene is no longer the link"
        if [ "$placement" != in-place ]; then
          cmp -s "$case/$(copy_of "$placement" link.scene)" "$dir/small.expected" || echo "no copy of link.scene"
        fi
        for name in "${refused[@]}"; do
          [ "$placement" = in-place ] || [ ! -e "$case/$(copy_of "$placement" "$name")" ] || echo "a copy of $name"
        done
        ;;
      clean) temporaries "$case" | sed 's/^/left: /' ;;
    esac
  done
}

# --- each placement on the tree, then again --------------------------------
# Copies are written unnamed (O_TMPFILE), or, where the file system has no
# unnamed files, under their temporary names.
#  placement   jobs  files    sync
placement_rows=(
  "in-place    1     unnamed  --no-sync"
  "in-place    3     unnamed  "
  "in-place    2     named    "
  "suffix      2     unnamed  "
  "suffix      1     named    --no-sync"
  "target      2     unnamed  "
  "target      4     unnamed  --no-sync"
  "target      2     named    "
)
# The environment of a run whose copies are FILES.
files_env() {
  run_env=(env)
  [ "$1" = unnamed ] || run_env=(env LD_PRELOAD="$signal_shim" SCENETRIM_NO_TMPFILE=1)
}
# shellcheck disable=SC2317 # called by side_by_side
placement_case() {
  local case=$dir/placement-$1 out=$dir/placement-$1.out err=$dir/placement-$1.err
  read -r placement jobs files sync <<<"$2"
  files_env "$files"
  make_tree "$case/tree"
  for round in first again; do
    touch "$case.before"
    sleep 0.01
    # shellcheck disable=SC2086 # $sync is an option or nothing
    run "$case" "${placement_options[$placement]}" --jobs="$jobs" $sync
    mapfile -t problems < <(check "$placement" "$case" finished clean)
    [ "$status" -eq 255 ] || problems+=("status $status, not 255")
    [ ! -s "$out" ] || problems+=("it wrote to standard output")
    # In place, a symbolic link is left alone, and reported.
    refused_here=("${refused[@]}")
    [ "$placement" != in-place ] || refused_here+=(link.scene)
    for name in "${refused_here[@]}"; do
      grep -qF "'$name'" "$err" || problems+=("no report for $name")
    done
    reports=$(grep -c '^ERROR' "$err" || true)
    [ "$reports" -eq "${#refused_here[@]}" ] || problems+=("$reports reports, ${#refused_here[@]} expected")
    # The second run writes nothing: every copy is there, or converted.
    [ "$round" = first ] || mapfile -t -O "${#problems[@]}" problems < <(find "$case" -newer "$case.before" \
      -type f -printf 'written again: %P\n')
    [ "${#problems[@]}" -eq 0 ] || { fail "$placement, jobs $jobs, $files $sync, $round run" "${problems[@]}"; cat "$err"; }
  done
  unmount_tree "$case/tree"
}
side_by_side placement_case "${placement_rows[@]}"
run_env=(env)

# --- the operands, and the files each placement refuses ----------------------
case=$dir/operands
# A file name of 246 bytes: its temporary name must be cut to fit in 255.
name_of_246=$(printf 'n%.0s' {1..240}).scene
# At most one report a row; after: the files to compare, FILE=WITH, blank
# between them.
#  name                               options                        files             status  report (grep -E)                 after (file: cmp with)
operand_rows=(
  "hard_link_refused_in_place|--in-place|a.scene|255|'a.scene' has other hard links|a.scene=small"
  "hard_link_copied_beside|--suffix=.t|hard.scene|0||hard.scene.t=small.expected"
  "converted_left_alone_in_place|--in-place|done.scene|0||done.scene=small.expected"
  "link_in_place_left_alone|--in-place|link.scene|255|^ERROR: scenetrim input file 'link.scene' is a symbolic link; it is left as it is$|a.scene=small"
  "link_in_place_followed_when_asked|--in-place --follow-symlinks|link.scene|0||a.scene=small.expected"
  "converted_copied_as_it_is|--suffix=.t|done.scene|0||done.scene.t=small.expected"
  "absolute_path_placed_below|--target-directory=out|$case/a.scene|0||out$case/a.scene=small.expected"
  "climbing_path_refused|--target-directory=out|sub/../../a.scene|255|climbs out with|"
  "unknown_option_touches_nothing|--in-place --sideways|a.scene|255|has no option '--sideways'|a.scene=small"
  "two_placements_refused|--in-place --suffix=.t|a.scene|255|takes only one of|a.scene=small"
  "no_file_refused|--in-place||255|was given no file|"
  "empty_suffix_refused|--suffix=|a.scene|255|takes a suffix|"
  "dash_dash_ends_options|--suffix=.t --|--in-place|255|could not open file '--in-place'|"
  "dash_dash_then_a_file|--suffix=.t --|a.scene|0||a.scene.t=small.expected"
  "three_files_after_dash_dash_refused|--|a.scene done.scene x|255|needs one of|a.scene=small"
  "no_sync_before_two_files_refused|--no-sync|a.scene out.scene|255|needs one of|a.scene=small"
  "suffix_in_the_next_operand|--suffix .t|a.scene|0||a.scene.t=small.expected"
  "suffix_with_a_slash_refused|--suffix=/t|a.scene|255|takes a suffix that is not empty and holds no '/', not '--suffix=/t'|a.scene=small"
  "no_jobs_refused|--in-place --jobs=0|a.scene|255|takes a number of jobs from 1 to 1024, not '--jobs=0'|a.scene=small"
  "too_many_jobs_refused|--in-place --jobs=1025|a.scene|255|not '--jobs=1025'|a.scene=small"
  "negative_jobs_refused|--in-place --jobs=-1|a.scene|255|not '--jobs=-1'|a.scene=small"
  "signed_jobs_refused|--in-place --jobs=+5|a.scene|255|not '--jobs=\\+5'|a.scene=small"
  "most_jobs_taken|--in-place --jobs=1024|a.scene|0||a.scene=small.expected"
  "file_beside_a_list_refused|--in-place --files0-from=/dev/null|a.scene|255|beside --files0-from, such as 'a.scene'|a.scene=small"
  "climbing_after_a_dot_refused|--target-directory=out|./../a.scene|255|'./../a.scene' climbs out with|"
  "climbing_back_out_refused|--target-directory=out|a/../..|255|'a/../..' climbs out with|"
  "failed_create_names_the_copy|--target-directory=done.scene|a.scene|255|could not create file 'done.scene/a.scene'|a.scene=small"
  "unreadable_list_fails|--in-place --files0-from=/proc/self/mem||255|could not read file '/proc/self/mem'|"
  "list_longer_than_its_buffer|--in-place --files0-from=long.list||0||a.scene=small.expected"
  "empty_name_in_a_list_in_place|--in-place --files0-from=empty.list||255|^ERROR: scenetrim could not open file ''$|a.scene=small.expected"
  "empty_name_in_a_list_beside|--suffix=.t --files0-from=empty.list||255|^ERROR: scenetrim could not open file ''$|a.scene.t=small.expected"
  "empty_name_in_a_list_into_a_tree|--target-directory=out --files0-from=empty.list||255|^ERROR: scenetrim could not open file ''$|out/a.scene=small.expected"
  "list_ends_without_a_nul|--in-place --files0-from=unended.list||0||a.scene=small.expected b.scene=small.expected"
  "list_name_too_long_then_good_ones|--in-place --jobs=1 --files0-from=too-long.list||255|^n{4095}: File name too long$|a.scene=small.expected b.scene=small.expected"
  "list_of_8000_names_to_one_job|--in-place --jobs=1 --files0-from=many.list||0||n0000.scene=small.expected n4567.scene=small.expected n7999.scene=small.expected"
  "two_dots_starting_a_name_stay_below|--target-directory=out|..x.scene sub/..x.scene|0||out/..x.scene=small.expected out/sub/..x.scene=small.expected"
  "absolute_target_directory_made|--target-directory=$case/new/deeper|a.scene|0||new/deeper/a.scene=small.expected"
  "name_of_246_bytes_in_place|--in-place|$name_of_246|0||$name_of_246=small.expected"
  "name_of_246_bytes_beside_makes_255|--suffix=.suffix00|$name_of_246|0||$name_of_246.suffix00=small.expected"
  "name_of_246_bytes_beside_one_too_long|--suffix=.suffix001|$name_of_246|255|File name too long|"
  "directory_in_place|--in-place|sub|255|^sub: Is a directory$|"
  "directory_with_a_slash_in_place|--in-place|sub/|255|^sub/: Is a directory$|"
  "jobs_with_letters_refused|--in-place --jobs=2x|a.scene|255|takes a number of jobs from 1 to 1024, not '--jobs=2x'$|a.scene=small"
  "empty_target_directory_refused|--target-directory=|a.scene|255|^ERROR: scenetrim needs a value for option '--target-directory='$|a.scene=small"
  "jobs_without_a_value_refused|--in-place --jobs||255|^ERROR: scenetrim needs a value for option '--jobs'$|"
)
# A list of 700 names of 99 bytes: names cross the end of each read of it.
long_name=$(printf './%.0s' {1..46})a.scene
for row in "${operand_rows[@]}"; do
  IFS='|' read -r name options files expected_status expected_report after <<<"$row"
  rm -rf "$case" && mkdir -p "$case"
  # 8000 files on a tmpfs, whose flushes cost nothing.
  [[ $name != list_of_8000* ]] || mount -t tmpfs tmpfs "$case"
  cp "$dir/small" "$case/a.scene"
  "$program" "$dir/small" "$case/done.scene"
  ln -s a.scene "$case/link.scene"
  [[ $name != hard_link* ]] || ln "$case/a.scene" "$case/hard.scene"
  [[ $name != list_longer* ]] || for ((i = 0; i < 700; i++)); do printf '%s\0' "$long_name"; done >"$case/long.list"
  # An empty name is no file, even where a file is named by the suffix alone.
  [[ $name != empty_name* ]] || { printf 'a.scene\0\0' >"$case/empty.list" && touch "$case/.t"; }
  cp "$dir/small" "$case/b.scene"
  printf 'a.scene\0b.scene' >"$case/unended.list"
  # A name longer than a path, across several reads of the list, between
  # two good ones: one report, by the name's start.
  [[ $name != list_name_too_long* ]] ||
    { printf 'a.scene\0' && printf 'n%.0s' {1..100000} && printf '\0b.scene\0'; } >"$case/too-long.list"
  if [[ $name == list_of_8000* ]]; then
    # More names than one group's name buffer holds, written by the shell
    # itself: no program started for each.
    small_bytes=$(cat "$dir/small" && echo .)
    for ((i = 0; i < 8000; i++)); do
      printf -v many '%s/n%04d.scene' "$case" "$i"
      printf '%s' "${small_bytes%.}" >"$many"
      printf '%s\0' "${many##*/}"
    done >"$case/many.list"
  fi
  [[ $name != two_dots* ]] || { mkdir "$case/sub" && cp "$dir/small" "$case/..x.scene" && cp "$dir/small" "$case/sub/..x.scene"; }
  [[ $name != name_of_246* ]] || cp "$dir/small" "$case/$name_of_246"
  [[ $name != directory_* ]] || mkdir "$case/sub"
  status=0
  # shellcheck disable=SC2086
  (cd "$case" && "$program" $options $files >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq "$expected_status" ] || problems+=("status $status, not $expected_status")
  if [ -n "$expected_report" ]; then
    grep -qE -- "$expected_report" "$dir/err" || problems+=("no report like: $expected_report")
  else
    [ ! -s "$dir/err" ] || problems+=("it reported: $(cat "$dir/err")")
  fi
  reports=$(grep -c '^ERROR' "$dir/err" || true)
  [ "$reports" -le 1 ] || problems+=("$reports reports: $(head -c 300 "$dir/err")")
  read -ra compared <<<"$after"
  for pair in "${compared[@]}"; do
    cmp -s "$case/${pair%%=*}" "$dir/${pair#*=}" || problems+=("${pair%%=*} is not ${pair#*=}")
  done
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left")
  [ "$(readlink "$case/link.scene")" = a.scene ] || problems+=("link.scene is no longer the link")
  [ "${#problems[@]}" -eq 0 ] || fail "$name" "${problems[@]}"
  [[ $name != list_of_8000* ]] || umount "$case"
done

# --- owners, as root ---------------------------------------------------------
if [ "$(id -u)" -eq 0 ] && [ "$(awk '{ print $2 }' /proc/self/uid_map)" = 0 ]; then
  # Owner, group and mode, which the copy keeps: another owner's file, and
  # root's own with another group.
  for kept in "1234:5678 4750" "0:5678 2750"; do
    case=$dir/owners
    rm -rf "$case" && mkdir -p "$case"
    cp "$dir/small" "$case/owned.scene"
    chown "${kept% *}" "$case/owned.scene"
    chmod "${kept#* }" "$case/owned.scene"
    status=0
    "$program" --in-place "$case/owned.scene" 2>"$dir/err" || status=$?
    owner=$(stat -c '%u:%g %a' "$case/owned.scene")
    [ "$status" -eq 0 ] && [ "$owner" = "$kept" ] && cmp -s "$case/owned.scene" "$dir/small.expected" ||
      fail "owner kept in place" "status $status, owner, group and mode $owner, not $kept"
  done
elif [ "${CI:-}" = true ]; then
  fail "owners" "CI runs as root, and this run is not"
else
  echo "SKIP: owners kept in place: needs root, which may give a file to another user"
fi

# --- failures part-way ---------------------------------------------------------
# A full file system: the large copies cannot all be written; every final
# name whole, a report for each that failed, no temporary file.
mkdir "$dir/small-fs"
mount -t tmpfs -o size=8m tmpfs "$dir/small-fs"
# What the report of a failed copy names, from the tree.
declare -A failed_copy=([in-place]="big[123]\.scene" [suffix]="big[123]\.scene\.trimmed" [target]="\.\./out/big[123]\.scene")
for row in "in-place unnamed" "in-place named" "suffix unnamed" "target unnamed" "target named"; do
  read -r placement files <<<"$row"
  files_env "$files"
  case=$dir/small-fs/$placement
  mkdir -p "$case/tree"
  for number in 1 2 3; do
    cp "$dir/large" "$case/tree/big$number.scene"
  done
  cp "$dir/small" "$case/tree/a.scene"
  status=0
  (cd "$case/tree" && "${run_env[@]}" "$program" "${placement_options[$placement]}" --jobs=1 big1.scene big2.scene big3.scene a.scene \
    >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status, not 255")
  grep -qF 'No space left on device' "$dir/err" || problems+=("no report of the full disk")
  # Each report names the copy that failed, which in place is the file.
  ! grep '^ERROR' "$dir/err" | grep -vqE "^ERROR: scenetrim could not (write|create) file '${failed_copy[$placement]}'\$" ||
    problems+=("a report names no copy")
  for name in big1.scene big2.scene big3.scene a.scene; do
    copy=$case/$(copy_of "$placement" "$name")
    input=large
    [ "$name" != a.scene ] || input=small
    if [ -e "$copy" ] && ! cmp -s "$copy" "$dir/$input.expected" &&
      ! { [ "$placement" = in-place ] && cmp -s "$copy" "$dir/$input"; }; then
      problems+=("'$name' is neither its old file nor its whole copy")
    fi
  done
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || { fail "$placement, $files, on a full file system" "${problems[@]}"; cat "$dir/err"; }
  rm -rf "$case"
done
umount "$dir/small-fs"
run_env=(env)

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
# in two folders, the first two in the first: a syncfs drops every copy of
# the group, each reported once; a folder's fsync, after the names were
# given, reports each file of that folder once, and the others none.
#  placement  fault                        reported                     published
flush_rows=(
  "in-place   SCENETRIM_FAULT_SYNCFS=1     a.scene,c.scene,sub/b.scene  -"
  "suffix     SCENETRIM_FAULT_SYNCFS=1     a.scene,c.scene,sub/b.scene  -"
  "in-place   SCENETRIM_FAULT_FSYNC_DIR=1  a.scene,c.scene              a.scene,c.scene,sub/b.scene"
  "in-place   SCENETRIM_FAULT_FSYNC_DIR=2  sub/b.scene                  a.scene,c.scene,sub/b.scene"
  "target     SCENETRIM_FAULT_FSYNC_DIR=2  sub/b.scene                  a.scene,c.scene,sub/b.scene"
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
# Each name appears only after a syncfs that came after its copy's writes,
# and a folder fsync follows the names before the next copy is written;
# without the flush, neither call.
case=$dir/order
for sync in sync no-sync; do
  make_tree "$case/tree"
  options=(--in-place --jobs=1)
  [ "$sync" = sync ] || options+=(--no-sync)
  run_env=(strace -f -qq -e signal=none -e trace=write,syncfs,linkat,rename,renameat,renameat2,fsync -o "$dir/trace")
  run "$case" "${options[@]}"
  run_env=(env)
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status")
  mapfile -t -O "${#problems[@]}" problems < <(awk -v sync="$sync" '
    { call = $2; sub(/\(.*/, "", call) }
    call == "write" && $2 !~ /^write\(2,/ { last = "write"; if (sync == "sync" && named) { print "a copy written before the folder flush"; named = 0 } }
    call == "syncfs" { syncs++; last = "syncfs" }
    call ~ /^(linkat|rename)/ && $0 ~ /= 0$/ { if (sync == "sync" && last != "syncfs") print "a name before the flush: " $0; named = 1; links++ }
    call == "fsync" { fsyncs++; named = 0 }
    END {
      if (links == 0) print "no name made"
      if (sync == "sync" && named) print "no folder flush after the last names"
      if (sync == "no-sync" && syncs + fsyncs > 0) print "flushed without the flush"
    }' "$dir/trace")
  [ "${#problems[@]}" -eq 0 ] || fail "flush order, $sync" "${problems[@]}"
  unmount_tree "$case/tree"
done

# One syncfs for each file system of a group: a file on each of two, two.
for fs in one two; do
  mkdir -p "$dir/fs-$fs"
  mount -t tmpfs tmpfs "$dir/fs-$fs"
  cp "$dir/small" "$dir/fs-$fs/a.scene"
done
status=0
strace -f -qq -e signal=none -e trace=syncfs -o "$dir/trace" "$program" --in-place --jobs=1 "$dir/fs-one/a.scene" \
  "$dir/fs-two/a.scene" 2>"$dir/err" || status=$?
flushes=$(grep -c '^[0-9]* *syncfs(.* = 0$' "$dir/trace" || true)
if [ "$status" -ne 0 ] || [ "$flushes" -ne 2 ]; then
  fail "two file systems in a group" "status $status, $flushes flushes, not 2"
fi
umount "$dir/fs-one" "$dir/fs-two"

# --- interrupted at a chosen call, then run again -----------------------------
# With one job, no copy is started after the signal: the one in progress
# is dropped, and the batch ends.
#  placement  call    at  signal  files    jobs
signal_rows=(
  "in-place   write   3   2       unnamed  2"
  "suffix     write   2   2       unnamed  1"
  "in-place   write   5   15      named    1"
  "in-place   write   4   2       named    2"
  "in-place   linkat  2   15      unnamed  2"
  "in-place   rename  5   1       unnamed  2"
  "in-place   rename  3   2       named    2"
  "suffix     syncfs  1   2       unnamed  2"
  "target     linkat  4   2       unnamed  2"
  "target     write   9   15      unnamed  2"
  "target     write   6   2       named    2"
)
# shellcheck disable=SC2317 # called by side_by_side
signal_case() {
  local case=$dir/signal-$1 out=$dir/signal-$1.out err=$dir/signal-$1.err created=$dir/signal-$1.created
  read -r placement call at signal files jobs <<<"$2"
  make_tree "$case/tree"
  run_env=(env LD_PRELOAD="$signal_shim" SCENETRIM_SIGNAL_CALL="$call" SCENETRIM_SIGNAL_AT="$at"
    SCENETRIM_SIGNAL="$signal" SCENETRIM_SIGNAL_LOG="$created")
  [ "$files" = unnamed ] || run_env+=(SCENETRIM_NO_TMPFILE=1)
  run "$case" "${placement_options[$placement]}" --jobs="$jobs"
  run_env=(env)
  mapfile -t problems < <(check "$placement" "$case" whole clean)
  [ "$status" -eq $((128 + signal)) ] || problems+=("status $status, not $((128 + signal))")
  # A signal at a write comes before the last copies are made; at a
  # publishing call, the copies written already are all published.
  [ "$call" != write ] || [ -n "$(check "$placement" "$case" finished)" ] || problems+=("the batch was not cut short")
  [ "$jobs" -ne 1 ] || [ ! -e "$created" ] || problems+=("a copy was started after the signal")
  run "$case" "${placement_options[$placement]}" --jobs=2
  mapfile -t -O "${#problems[@]}" problems < <(check "$placement" "$case" finished clean)
  [ "$status" -eq 255 ] || problems+=("the rerun's status $status")
  reports=$(grep -c '^ERROR' "$err" || true)
  expected=${#refused[@]}
  [ "$placement" != in-place ] || expected=$((expected + 1))  # the symbolic link
  [ "$reports" -eq "$expected" ] || problems+=("the rerun made $reports reports, not $expected")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, $files, signal $signal at $call $at" "${problems[@]}"
  unmount_tree "$case/tree"
}
side_by_side signal_case "${signal_rows[@]}"

# A copy finished after the signal came is dropped, as the manual says, and
# the summary says that the batch was interrupted: a SIGINT right before the
# first write of the only file.
for row in "in-place unnamed" "in-place named" "suffix unnamed" "target named"; do
  read -r placement files <<<"$row"
  case=$dir/interrupted-$placement-$files
  rm -rf "$case" && mkdir -p "$case/tree"
  cp "$dir/small" "$case/tree/a.scene"
  run_env=(env LD_PRELOAD="$signal_shim" SCENETRIM_SIGNAL_CALL=write SCENETRIM_SIGNAL_AT=1 SCENETRIM_SIGNAL=2)
  [ "$files" = unnamed ] || run_env+=(SCENETRIM_NO_TMPFILE=1)
  status=0
  (cd "$case/tree" && "${run_env[@]}" "$program" "${placement_options[$placement]}" --jobs=1 --progress a.scene \
    >"$dir/out" 2>"$dir/err") || status=$?
  run_env=(env)
  problems=()
  [ "$status" -eq 130 ] || problems+=("status $status, not 130")
  cmp -s "$case/tree/a.scene" "$dir/small" || problems+=("a.scene changed")
  [ "$placement" = in-place ] || [ ! -e "$case/$(copy_of "$placement" a.scene)" ] || problems+=("a copy was published")
  [ "$(summary_in "$dir/err")" = "scenetrim: interrupted: 0 converted, 0 already converted, 0 skipped, 0 failed" ] ||
    problems+=("it printed: $(cat "$dir/err")")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, $files, a copy finished after SIGINT" "${problems[@]}"
done

# --- SIGKILL at seeded random calls ------------------------------------------
# Every name whole, at most one temporary file a job; the rerun finishes.
# The rounds are drawn first, in turn, then run side by side.
RANDOM=${BATCH_MODE_SEED:-20}
kill_rows=()
for ((kill_round = 0; kill_round < 8; kill_round++)); do
  placements=(in-place suffix target)
  calls=(write linkat rename syncfs)
  placement=${placements[RANDOM % 3]}
  call=${calls[RANDOM % 4]}
  at=$((1 + RANDOM % 12))
  files=unnamed
  ((RANDOM % 2 == 0)) || files=named
  kill_rows+=("$placement $call $at $files")
done
# shellcheck disable=SC2317 # called by side_by_side
kill_case() {
  local case=$dir/kill-$1 out=$dir/kill-$1.out err=$dir/kill-$1.err
  read -r placement call at files <<<"$2"
  make_tree "$case/tree"
  run_env=(env LD_PRELOAD="$signal_shim" SCENETRIM_SIGNAL_CALL="$call" SCENETRIM_SIGNAL_AT="$at" SCENETRIM_SIGNAL=9)
  [ "$files" = unnamed ] || run_env+=(SCENETRIM_NO_TMPFILE=1)
  run "$case" "${placement_options[$placement]}" --jobs=2
  run_env=(env)
  mapfile -t problems < <(check "$placement" "$case" whole)
  left=$(find "$case" -name '.*.scenetrim-*' -printf . | wc -c)  # names may hold a line feed
  [ "$left" -le 2 ] || problems+=("$left temporary files for 2 jobs:" "$(temporaries "$case")")
  run "$case" "${placement_options[$placement]}" --jobs=2
  mapfile -t -O "${#problems[@]}" problems < <(check "$placement" "$case" finished)
  [ "$status" -eq 255 ] || problems+=("the rerun's status $status")
  # What the manual gives for the left temporary files removes them all.
  (cd "$case" && find . -name '.*.scenetrim-*' -delete)
  [ -z "$(temporaries "$case")" ] || problems+=("the manual's find left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, $files, SIGKILL at $call $at" "${problems[@]}"
  unmount_tree "$case/tree"
}
side_by_side kill_case "${kill_rows[@]}"

# --- how many jobs -------------------------------------------------------------
# One thread a job: by default as many as the processors this process may
# run on, never more than the files given; more files than a group holds
# (64) in one job.
allowed=()
IFS=, read -ra ranges < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
for range in "${ranges[@]}"; do
  mapfile -t -O "${#allowed[@]}" allowed < <(seq "${range%-*}" "${range#*-}")
done
case=$dir/jobs
# The threads a sanitizer's runtime starts of its own are counted by a run
# of one job, and left out.
mkdir -p "$case"
cp "$dir/small" "$case/one.scene"
strace -f -qq -e signal=none -e trace=clone,clone3 -o "$dir/trace" "$program" --suffix=.t --jobs=1 "$case/one.scene"
own=$(($(grep -cE '^[0-9]+ +clone3?\(' "$dir/trace" || true) - 1))
# A list of names may be as long as it likes: as many jobs as asked, or as
# processors.
#  processors  options   files  threads  names given as
jobs_rows=(
  "2           -         3      2        operands"
  "1           -         3      1        operands"
  "2           -         1      1        operands"
  "1           --jobs=4  3      3        operands"
  "2           --jobs=2  5      2        operands"
  "2           --jobs=1  70     1        operands"
  "2           -         5      2        list"
  "1           --jobs=3  5      3        list"
)
for row in "${jobs_rows[@]}"; do
  read -r processors options files threads given <<<"$row"
  if [ "${#allowed[@]}" -lt "$processors" ]; then
    [ "${CI:-}" != true ] || fail "jobs" "$processors processors needed, ${#allowed[@]} to be had"
    echo "SKIP: jobs on $processors processors: only ${#allowed[@]} to be had"
    continue
  fi
  [ "$options" != - ] || options=
  rm -rf "$case" && mkdir -p "$case"
  names=()
  for ((i = 1; i <= files; i++)); do cp "$dir/small" "$case/f$i.scene" && names+=("f$i.scene"); done
  operands=("${names[@]}")
  [ "$given" = operands ] || { printf '%s\0' "${names[@]}" >"$case/list" && operands=(--files0-from=list); }
  cpus=$(IFS=, && echo "${allowed[*]:0:processors}")
  status=0
  # shellcheck disable=SC2086 # $options is an option or nothing
  (cd "$case" && taskset -c "$cpus" strace -f -qq -e signal=none -e trace=clone,clone3 -o "$dir/trace" \
    "$program" --suffix=.t $options "${operands[@]}" 2>"$dir/err") || status=$?
  started=$(($(grep -cE '^[0-9]+ +clone3?\(' "$dir/trace" || true) - own))
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status: $(cat "$dir/err")")
  [ "$started" -eq "$threads" ] || problems+=("$started threads, not $threads")
  for name in "${names[@]}"; do
    cmp -s "$case/$name.t" "$dir/small.expected" || problems+=("$name not converted")
  done
  [ "${#problems[@]}" -eq 0 ] || fail "jobs on $processors processors, ${options:-no option}, $files files as $given" "${problems[@]}"
done

# --- what others do meanwhile ---------------------------------------------------
# A copy that another run gives its name while this one converts the file is
# left as it is, and the file counted as skipped.
for placement in suffix target; do
  case=$dir/race-$placement
  rm -rf "$case" && mkdir -p "$case/tree" "$case/out"
  cp "$dir/small" "$case/tree/a.scene"
  copy=$(copy_of "$placement" a.scene)
  status=0
  (cd "$case/tree" && env LD_PRELOAD="$fault_shim" SCENETRIM_SWAP_AT=a.scene SCENETRIM_SWAP_NAME="../$copy" \
    SCENETRIM_SWAP_TARGET=other "$program" "${placement_options[$placement]}" --progress a.scene 2>"$dir/err") ||
    status=$?
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status")
  [ "$(readlink "$case/$copy")" = other ] || problems+=("the other run's copy was replaced")
  [ "$(wc -l <"$dir/err")" -eq 1 ] && [ "$(summary_in "$dir/err")" = "scenetrim: 0 converted, 0 already converted, 1 skipped, 0 failed" ] ||
    problems+=("it printed: $(cat "$dir/err")")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, a copy made meanwhile" "${problems[@]}"
done

# In place, a file that is a mount point cannot be replaced (EBUSY): it is
# reported and left as it was, and its copy dropped.
for files in unnamed named; do
  files_env "$files"
  case=$dir/mount-point-$files
  rm -rf "$case" && mkdir -p "$case"
  cp "$dir/small" "$case/a.scene"
  cp "$dir/small" "$case/b.scene"
  mount --bind "$case/a.scene" "$case/a.scene"
  status=0
  (cd "$case" && "${run_env[@]}" "$program" --in-place --jobs=1 a.scene b.scene >"$dir/out" 2>"$dir/err") || status=$?
  umount "$case/a.scene"
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status, not 255")
  [ "$(cat "$dir/err")" = "ERROR: scenetrim could not create file 'a.scene'"$'\n'"a.scene: Device or resource busy" ] ||
    problems+=("the report: $(cat "$dir/err")")
  cmp -s "$case/a.scene" "$dir/small" || problems+=("a.scene changed")
  cmp -s "$case/b.scene" "$dir/small.expected" || problems+=("b.scene not converted")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "in place, $files, a file that is a mount point" "${problems[@]}"
done
run_env=(env)

# A SIGHUP ignored when the batch starts, as nohup leaves it, stays ignored:
# the batch runs to its end.
case=$dir/nohup
make_tree "$case/tree"
run_env=(bash -c 'trap "" HUP && exec "$@"' nohup env LD_PRELOAD="$signal_shim" SCENETRIM_SIGNAL_CALL=write
  SCENETRIM_SIGNAL_AT=3 SCENETRIM_SIGNAL=1)
run "$case" --in-place --jobs=2
run_env=(env)
mapfile -t problems < <(check in-place "$case" finished clean)
[ "$status" -eq 255 ] || problems+=("status $status, not 255 (for the refused files)")
[ "${#problems[@]}" -eq 0 ] || fail "in place, SIGHUP ignored from the start" "${problems[@]}"
unmount_tree "$case/tree"

# --- the progress line and the summary --------------------------------------
# On a terminal (script's pty) a progress line while the list is open, with
# the bytes read, cleared before a report and at the end, and a summary;
# the copies made so far are published while the list's writer is slow, by
# one job too; --quiet prints nothing there; elsewhere nothing on success,
# and --progress forces both.
case=$dir/progress
problems=()
# The line as it reads once the two first files are done.
two_files=$(awk -v bytes="$((2 * $(stat -c %s "$dir/small")))" 'BEGIN {
  split("KiB MiB", units, " "); unit = "B"
  for (i = 1; bytes >= 1024 && i <= 2; i++) { bytes /= 1024; unit = units[i] }
  printf "2 files, %.1f %s, ", bytes, unit }')
for jobs in --jobs=1 --jobs=3; do
  rm -rf "$case" && mkdir -p "$case"
  for name in a b c; do cp "$dir/small" "$case/$name.scene"; done
  mkfifo "$case/list"
  (cd "$case" && exec script -qfec "$program --suffix=.t $jobs --files0-from=list" /dev/null >"$dir/typescript") &
  terminal=$!
  # Read and write, so that this open never waits for a reader that failed to start.
  exec 3<>"$case/list"
  printf 'a.scene\0b.scene\0' >&3
  # The line comes at its own pace: wait for it, bounded.
  for ((tick = 0; tick < 200; tick++)); do
    grep -q '2 files' "$dir/typescript" 2>/dev/null && break
    sleep 0.05
  done
  # The copies made so far are published while the list waits, bounded.
  for ((tick = 0; tick < 200; tick++)); do
    [ ! -e "$case/a.scene.t" ] || [ ! -e "$case/b.scene.t" ] || break
    sleep 0.05
  done
  published=no
  [ ! -e "$case/a.scene.t" ] || [ ! -e "$case/b.scene.t" ] || published=yes
  # A report, and the line drawn again after it, before the last file.
  printf 'missing.scene\0' >&3
  for ((tick = 0; tick < 200; tick++)); do
    grep -q '3 files' "$dir/typescript" 2>/dev/null && break
    sleep 0.05
  done
  printf 'c.scene\0' >&3
  exec 3>&-
  wait "$terminal" || true
  [ "$published" = yes ] || problems+=("$jobs: the copies waited for the list to go on")
  grep -qF $'\r'"$two_files" "$dir/typescript" ||
    problems+=("$jobs: no progress line of '$two_files': $(od -c "$dir/typescript" | head -n 5)")
  grep -q $'\r\e\[KERROR: scenetrim could not open file '"'missing.scene'" "$dir/typescript" ||
    problems+=("$jobs: the report did not clear the line first: $(od -c "$dir/typescript" | tail -n 12)")
  grep -q $'\r\e\[Kscenetrim: 3 converted, 0 already converted, 0 skipped, 1 failed' "$dir/typescript" ||
    problems+=("$jobs: no cleared line and summary: $(od -c "$dir/typescript" | tail -n 5)")
  [ -e "$case/c.scene.t" ] || problems+=("$jobs: c.scene not converted")
done
rm -f "$case"/*.t
script -qfec "$program --suffix=.t --quiet $case/a.scene" /dev/null >"$dir/typescript"
[ ! -s "$dir/typescript" ] || problems+=("--quiet on a terminal printed: $(cat "$dir/typescript")")
"$program" --suffix=.t "$case/b.scene" 2>"$dir/err"
[ ! -s "$dir/err" ] || problems+=("printed elsewhere: $(cat "$dir/err")")
# --progress elsewhere: the summary counts each file once, where it belongs.
"$program" "$case/a.scene" "$case/done.scene"
#  options                    files                       summary, last line of standard error
summary_rows=(
  "--suffix=.t --progress|b.scene c.scene|1 converted, 0 already converted, 1 skipped, 0 failed"
  "--suffix=.t --progress|done.scene|0 converted, 1 already converted, 0 skipped, 0 failed"
  "--in-place --progress|done.scene a.scene missing.scene|1 converted, 1 already converted, 0 skipped, 1 failed"
)
for row in "${summary_rows[@]}"; do
  IFS='|' read -r options files summary <<<"$row"
  # shellcheck disable=SC2086 # the options and files are words
  (cd "$case" && "$program" $options $files 2>"$dir/err") || true
  [ "$(summary_in "$dir/err")" = "scenetrim: $summary" ] ||
    problems+=("$options $files elsewhere printed: $(cat "$dir/err")")
done
[ "${#problems[@]}" -eq 0 ] || fail "progress" "${problems[@]}"
exit "$failed"
