#!/usr/bin/env bash
# The batch mode's cases that need mounts: a full file system, a group over
# two file systems, a file that is a mount point, and a file whose reads
# fail of themselves (/proc/PID/mem bound over it). They are made in a mount
# namespace of the test's own, which ends with it. Each table row is one
# case.
#
# Usage: batch_mounts_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
source "$(dirname "$0")/lib.sh"
in_mount_namespace "for its small file systems and the files it binds" "$@"
source "$(dirname "$0")/batch_tree.sh"
needs strace:strace
# Nothing here fails through the fault shim: what fails, fails of itself.
files_env() {
  run_env=(env)
  [ "$1" = unnamed ] || run_env=(env LD_PRELOAD="$signal_shim" SCENETRIM_NO_TMPFILE=1)
}

# --- failures part-way ---------------------------------------------------------
# A full file system: the large copies cannot all be written; every final
# name whole, a report for each that failed, no temporary file.
mkdir "$dir/small-fs"
mount -t tmpfs -o size=8m tmpfs "$dir/small-fs"
mounts=("$dir/small-fs")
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
    old=
    [ "$placement" != in-place ] || old=$dir/$input
    old_or_whole "$copy" "$dir/$input.expected" "$old" || problems+=("'$name' is neither its old file nor its whole copy")
  done
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || { fail "$placement, $files, on a full file system" "${problems[@]}"; cat "$dir/err"; }
  rm -rf "$case"
done
umount "$dir/small-fs"
mounts=()

# Each copy of a group flushed, and each folder, whatever file system it is
# on: copies on two, four flushes.
for fs in one two; do
  mkdir -p "$dir/fs-$fs"
  mount -t tmpfs tmpfs "$dir/fs-$fs"
  mounts+=("$dir/fs-$fs")
  cp "$dir/small" "$dir/fs-$fs/a.scene"
done
status=0
strace -f -qq -e signal=none -e trace=fsync -o "$dir/trace" "$program" --in-place --jobs=1 "$dir/fs-one/a.scene" \
  "$dir/fs-two/a.scene" 2>"$dir/err" || status=$?
flushes=$(grep -cE '(fsync\(.*\)|<\.\.\. fsync resumed>\)) += 0$' "$dir/trace" || true)
if [ "$status" -ne 0 ] || [ "$flushes" -ne 4 ]; then
  fail "two file systems in a group" "status $status, $flushes flushes, not 4"
fi
umount "$dir/fs-one" "$dir/fs-two"
mounts=()

# In place, a file that is a mount point cannot be replaced (EBUSY): it is
# reported and left as it was, and its copy dropped.
for files in unnamed named; do
  files_env "$files"
  case=$dir/mount-point-$files
  rm -rf "$case" && mkdir -p "$case"
  cp "$dir/small" "$case/a.scene"
  cp "$dir/small" "$case/b.scene"
  mount --bind "$case/a.scene" "$case/a.scene"
  mounts=("$case/a.scene")
  status=0
  (cd "$case" && "${run_env[@]}" "$program" --in-place --jobs=1 a.scene b.scene >"$dir/out" 2>"$dir/err") || status=$?
  umount "$case/a.scene"
  mounts=()
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status, not 255")
  [ "$(cat "$dir/err")" = "ERROR: scenetrim could not create file 'a.scene'"$'\n'"a.scene: Device or resource busy" ] ||
    problems+=("the report: $(cat "$dir/err")")
  cmp -s "$case/a.scene" "$dir/small" || problems+=("a.scene changed")
  cmp -s "$case/b.scene" "$dir/small.expected" || problems+=("b.scene not converted")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "in place, $files, a file that is a mount point" "${problems[@]}"
done

# A file whose reads fail of themselves, for every user, root included:
# /proc/PID/mem of this shell bound over it (its first page is not mapped,
# so a read at its start fails with EIO, and it is a regular file). Each
# placement reports it once and converts the rest.
for placement in in-place suffix target; do
  case=$dir/bound-$placement
  rm -rf "$case" && mkdir -p "$case/tree"
  cp "$dir/small" "$case/tree/a.scene"
  touch "$case/tree/unreadable.scene"
  mount --bind "/proc/$$/mem" "$case/tree/unreadable.scene"
  mounts=("$case/tree/unreadable.scene")
  status=0
  (cd "$case/tree" && "$program" "${placement_options[$placement]}" --jobs=1 unreadable.scene a.scene \
    >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status, not 255")
  [ "$(cat "$dir/err")" = "ERROR: scenetrim could not read file 'unreadable.scene'"$'\n'"unreadable.scene: Input/output error" ] ||
    problems+=("the report: $(cat "$dir/err")")
  cmp -s "$case/$(copy_of "$placement" a.scene)" "$dir/small.expected" || problems+=("a.scene not converted")
  [ "$placement" = in-place ] || [ ! -e "$case/$(copy_of "$placement" unreadable.scene)" ] ||
    problems+=("unreadable.scene has a copy")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  umount "$case/tree/unreadable.scene"
  mounts=()
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, a file whose reads fail (bound /proc/PID/mem)" "${problems[@]}"
done

finish
