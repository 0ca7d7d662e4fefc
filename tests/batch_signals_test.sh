#!/usr/bin/env bash
# The batch mode interrupted: a signal at a chosen call of the batch (the
# signal shim) and a rerun, SIGKILL at seeded random calls and a rerun, a
# copy finished after the signal, and a SIGHUP ignored from the start. Each
# table row is one case.
#
# Usage: batch_signals_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
# BATCH_MODE_SEED seeds the SIGKILL rounds (20 by default).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/batch_tree.sh"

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
  "suffix     fsync   1   2       unnamed  2"
  "target     linkat  4   2       unnamed  2"
  "target     write   9   15      unnamed  2"
  "target     write   6   2       named    2"
)
# shellcheck disable=SC2317 # called by side_by_side
signal_case() {
  local case=$dir/signal-$1 out=$dir/signal-$1.out err=$dir/signal-$1.err created=$dir/signal-$1.created
  read -r placement call at signal files jobs <<<"$2"
  make_tree "$case/tree"
  run_env=(env LD_PRELOAD="$with_both" SCENETRIM_SIGNAL_CALL="$call" SCENETRIM_SIGNAL_AT="$at"
    SCENETRIM_SIGNAL="$signal" SCENETRIM_SIGNAL_LOG="$created")
  [ "$files" = unnamed ] || run_env+=(SCENETRIM_NO_TMPFILE=1)
  run "$case" "${placement_options[$placement]}" --jobs="$jobs"
  run_env=(env LD_PRELOAD="$with_fault")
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
  run_env=(env LD_PRELOAD="$with_fault")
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
  calls=(write linkat rename fsync)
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
  run_env=(env LD_PRELOAD="$with_both" SCENETRIM_SIGNAL_CALL="$call" SCENETRIM_SIGNAL_AT="$at" SCENETRIM_SIGNAL=9)
  [ "$files" = unnamed ] || run_env+=(SCENETRIM_NO_TMPFILE=1)
  run "$case" "${placement_options[$placement]}" --jobs=2
  run_env=(env LD_PRELOAD="$with_fault")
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
}
side_by_side kill_case "${kill_rows[@]}"

# A SIGHUP ignored when the batch starts, as nohup leaves it, stays ignored:
# the batch runs to its end.
case=$dir/nohup
make_tree "$case/tree"
run_env=(bash -c 'trap "" HUP && exec "$@"' nohup env LD_PRELOAD="$with_both" SCENETRIM_SIGNAL_CALL=write
  SCENETRIM_SIGNAL_AT=3 SCENETRIM_SIGNAL=1)
run "$case" --in-place --jobs=2
run_env=(env LD_PRELOAD="$with_fault")
mapfile -t problems < <(check in-place "$case" finished clean)
[ "$status" -eq 255 ] || problems+=("status $status, not 255 (for the refused files)")
[ "${#problems[@]}" -eq 0 ] || fail "in place, SIGHUP ignored from the start" "${problems[@]}"

# The stopping signals are the jobs' alone: while a copy's flush is held
# (the fault shim's SCENETRIM_FLUSH_HOLD), the one job is the only thread of
# the run that takes SIGINT; the first thread and the job's helpers block
# it, so that the signal comes to the job, which then starts no copy.
case=$dir/masks
rm -rf "$case" && mkdir -p "$case"
for name in a b c; do cp "$dir/small" "$case/$name.scene"; done
mkfifo "$case/hold"
(cd "$case" && exec env LD_PRELOAD="$fault_shim" SCENETRIM_FLUSH_HOLD=hold "$program" --suffix=.t --jobs=1 \
  a.scene b.scene c.scene 2>"$dir/err") &
pid=$!
problems=()
held=
for ((tick = 0; tick < 300; tick++)); do # the first flush comes at its own pace: at most 30 s
  grep -qx wait_for_partner /proc/"$pid"/task/*/wchan 2>/dev/null && held=1 && break
  sleep 0.1
done
if [ -n "$held" ]; then
  takers=0
  for task in /proc/"$pid"/task/*; do
    blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' "$task/status")
    [ $((0x$blocked & 2)) -ne 0 ] || takers=$((takers + 1)) # SIGINT's bit
  done
  [ "$takers" -eq 1 ] || problems+=("$takers threads take SIGINT, not the job alone")
else
  problems+=("no flush was held")
fi
exec 3<>"$case/hold" # each held flush reads a byte of it
printf '%064d' 0 >&3
status=0
wait "$pid" || status=$?
exec 3>&-
[ "$status" -eq 0 ] || problems+=("status $status: $(cat "$dir/err")")
for name in a b c; do
  cmp -s "$case/$name.scene.t" "$dir/small.expected" || problems+=("$name.scene not converted")
done
[ "${#problems[@]}" -eq 0 ] || fail "the signals' threads while a flush is held" "${problems[@]}"

finish
