#!/usr/bin/env bash
# The batch mode, run as a user runs it: each placement over a tree of
# awkward names (tests/batch_tree.sh), with the files it must refuse, then
# again, which must write nothing. Each table row is one case.
#
# Usage: batch_placements_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/batch_tree.sh"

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
}
side_by_side placement_case "${placement_rows[@]}"
finish
