#!/usr/bin/env bash
# What tests/lib.sh gives every shell test: the skip's one message form and
# status, under CI and elsewhere; a part skipped; a missing command; the
# run again in a mount namespace of its own; and the old-or-whole check.
# Each case runs a small script of its own that sources lib.sh.
#
# Usage: lib_test.sh
source "$(dirname "$0")/lib.sh"
lib=$(realpath "$(dirname "$0")/lib.sh")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# script NAME BODY: a script that sources lib.sh and then runs BODY.
script() { printf 'source %q\n%s\n' "$lib" "$2" >"$dir/$1"; }
# ran NAME CI [ARG...]: runs it with CI set to CI; sets status and output.
ran() {
  status=0
  output=$(cd "$dir" && CI=$2 bash "$dir/$1" "${@:3}" 2>&1) || status=$?
}

# The skip and what it says, with CI set to each value: a skip elsewhere, a
# failure under CI, and in both the one form.
# The scripts' bodies are expanded by the scripts themselves.
# shellcheck disable=SC2016
script skips.sh 'skip "needs a thing, for a reason"; echo "went on"'
script part.sh 'skip_part "the thing rows" "no thing here"; echo "went on"; finish'
script root.sh 'needs_root "to give a file away"; echo "went on"'
script missing.sh 'needs true:coreutils no-such-command-here:nothing; echo "went on"'
#  script      CI     status  output
skip_rows=(
  "skips.sh|-|77|skips.sh: skipped: needs a thing, for a reason"
  "skips.sh|true|1|skips.sh: skipped: needs a thing, for a reason; under CI nothing is skipped"
  "skips.sh|false|77|skips.sh: skipped: needs a thing, for a reason"
  "part.sh|-|0|part.sh: skipped: the thing rows: no thing here\nwent on"
  "part.sh|true|1|part.sh: skipped: the thing rows: no thing here; under CI nothing is skipped\nwent on"
  "missing.sh|-|1|missing.sh: no-such-command-here is missing (Debian package nothing; ./setup.sh test)"
  "missing.sh|true|1|missing.sh: no-such-command-here is missing (Debian package nothing; ./setup.sh test)"
)
if [ "$(id -u)" -eq 0 ]; then
  skip_rows+=("root.sh|true|0|went on")
else
  skip_rows+=("root.sh|-|77|root.sh: skipped: needs root: to give a file away")
fi
for row in "${skip_rows[@]}"; do
  IFS='|' read -r name ci expected_status expected <<<"$row"
  [ "$ci" != - ] || ci=
  ran "$name" "$ci"
  expected=$(printf '%b' "$expected")
  # shellcheck disable=SC2015 # a failure unless both hold
  [ "$status" -eq "$expected_status" ] && [ "$output" = "$expected" ] ||
    fail "$name with CI='$ci'" "status $status, not $expected_status; it printed:" "$output"
done

# The script runs again, with its arguments, in a mount namespace that is
# not the one it started in; its mounts end with it.
# shellcheck disable=SC2016 # expanded by the script itself
script namespace.sh 'in_mount_namespace "for a tmpfs" "$@"
mkdir -p "$1" && mount -t tmpfs tmpfs "$1" && readlink /proc/self/ns/mnt && echo "args: $*"'
ran namespace.sh true "$dir/mounted" second
if [[ $output == *"none is to be had here"* ]] && [ "${CI:-}" != true ]; then
  skip_part "the mount namespace" "none is to be had here"
else
  outer=$(readlink /proc/self/ns/mnt)
  { [ "$status" -eq 0 ] && [[ $output == *"args: $dir/mounted second" ]] && [[ $output != "$outer"* ]] &&
    ! mountpoint -q "$dir/mounted"; } ||
    fail "in_mount_namespace" "status $status, this namespace $outer; it printed:" "$output"
fi

# old_or_whole FILE NEW [OLD].
printf 'old\n' >"$dir/old"
printf 'new\n' >"$dir/new"
printf 'new\nbut cut' >"$dir/longer"
printf 'ne' >"$dir/part"
#  file    old given  holds
whole_rows=(
  "absent  no   yes"
  "new     no   yes"
  "new     yes  yes"
  "old     yes  yes"
  "old     no   no"
  "part    yes  no"
  "longer  yes  no"
)
for row in "${whole_rows[@]}"; do
  read -r file old holds <<<"$row"
  given=()
  [ "$old" = no ] || given=("$dir/old")
  got=no
  ! old_or_whole "$dir/$file" "$dir/new" "${given[@]}" || got=yes
  [ "$got" = "$holds" ] || fail "old_or_whole of $file, old given: $old" "$got, not $holds"
done
finish
