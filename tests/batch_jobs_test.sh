#!/usr/bin/env bash
# How many jobs the batch mode starts, what it does when another run gives
# a copy's name meanwhile, and the progress line and summary on a terminal
# and elsewhere. Each table row is one case.
#
# Usage: batch_jobs_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/batch_tree.sh"
needs strace:strace script:bsdutils taskset:util-linux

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
# The jobs are the threads the first thread starts (each job may start
# helpers for its flushes); those a sanitizer's runtime starts of its own
# are counted by a run of one job, and left out.
started_by_first() {
  awk 'NR == 1 { first = $1 } $1 == first && $2 ~ /^clone3?\(/ { n++ } END { print n + 0 }' "$1"
}
mkdir -p "$case"
cp "$dir/small" "$case/one.scene"
strace -f -qq -e signal=none -e trace=clone,clone3 -o "$dir/trace" "$program" --suffix=.t --jobs=1 "$case/one.scene"
own=$(($(started_by_first "$dir/trace") - 1))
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
    skip_part "jobs on $processors processors" "only ${#allowed[@]} to be had"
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
  started=$(($(started_by_first "$dir/trace") - own))
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status: $(cat "$dir/err")")
  [ "$started" -eq "$threads" ] || problems+=("$started threads, not $threads")
  for name in "${names[@]}"; do
    cmp -s "$case/$name.t" "$dir/small.expected" || problems+=("$name not converted")
  done
  [ "${#problems[@]}" -eq 0 ] || fail "jobs on $processors processors, ${options:-no option}, $files files as $given" "${problems[@]}"
done

# The helpers of the jobs' flushes, the threads the jobs start: one for each
# copy of a group past the job's own, 32 flushes in flight shared out over
# the jobs, so none with 32 jobs or more; none without the flush.
started_by_jobs() {
  awk 'NR == 1 { first = $1 } $1 != first && $2 ~ /^clone3?\(/ { n++ } END { print n + 0 }' "$1"
}
#  options             files  helpers
helpers_rows=(
  "--jobs=1            5      4"
  "--jobs=1            40     31"
  "--jobs=1,--no-sync  5      0"
  "--jobs=32           64     0"
)
for row in "${helpers_rows[@]}"; do
  read -r options files helpers <<<"$row"
  IFS=, read -ra options <<<"$options"
  rm -rf "$case" && mkdir -p "$case"
  names=()
  for ((i = 1; i <= files; i++)); do cp "$dir/small" "$case/f$i.scene" && names+=("f$i.scene"); done
  status=0
  (cd "$case" && strace -f -qq -e signal=none -e trace=clone,clone3 -o "$dir/trace" \
    "$program" --suffix=.t "${options[@]}" "${names[@]}" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status: $(cat "$dir/err")")
  [ "$(started_by_jobs "$dir/trace")" -eq "$helpers" ] || problems+=("$(started_by_jobs "$dir/trace") helpers, not $helpers")
  [ "${#problems[@]}" -eq 0 ] || fail "the helpers of ${options[*]}, $files files" "${problems[@]}"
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

# The same file named twice in place, the second name taken by the other
# job while the first one's copy waits for its flush: the second job opens
# the file before that copy replaces it, and is held there (the hook) until
# it has. It meets the name again and finds the copy: nothing is reported.
# The list's writer gives the second name once the first job's flush waits
# on the hold (its open of the hold returns then), and keeps the hold open
# to the end, so that every later flush finds a byte.
case=$dir/twice
rm -rf "$case" && mkdir -p "$case"
cp "$dir/small" "$case/a.scene"
mkfifo "$case/hold" "$case/done"
names() {
  printf 'a.scene\0'
  exec {held}>"$case/hold"
  printf './a.scene\0'
  exec >&-
  read -r _ <"$case/done"
  exec {held}>&-
}
status=0
(cd "$case" && env LD_PRELOAD="$fault_shim" SCENETRIM_FLUSH_HOLD="$case/hold" SCENETRIM_HOOK_CALL=openat \
  SCENETRIM_HOOK_NAME=a.scene SCENETRIM_HOOK_AT=2 \
  SCENETRIM_HOOK_RUN="printf 12345678 >'$case/hold' && until cmp -s a.scene '$dir/small.expected'; do sleep 0.01; done" \
  "$program" --in-place --jobs=2 --files0-from=- 2>"$dir/err" < <(names)) || status=$?
echo >"$case/done"
problems=()
[ "$status" -eq 0 ] || problems+=("status $status")
[ ! -s "$dir/err" ] || problems+=("it printed: $(cat "$dir/err")")
cmp -s "$case/a.scene" "$dir/small.expected" || problems+=("a.scene not converted")
[ -z "$(temporaries "$case")" ] || problems+=("temporaries left")
[ "${#problems[@]}" -eq 0 ] || fail "a file named twice, opened again before its copy replaced it" "${problems[@]}"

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
finish
