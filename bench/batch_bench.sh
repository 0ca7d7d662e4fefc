#!/usr/bin/env bash
# The batch mode beside its floors, side by side: each round runs every row
# once, in turn, and each row's time is divided by its reference's time of
# the same round; the table gives the medians of those paired ratios.
#
#   bench/batch_bench.sh [PROGRAM]    (default build-bench/scenetrim)
#
# Environment: ROUNDS (default 7), CPUS (the cores to pin to, default
# 12,13: two, for --jobs=2 and two threads), EXT4 (a folder on ext4,
# default /var/tmp). The tmpfs rows use a tmpfs of their own, mounted in a
# mount namespace of the bench's own (needs root), or /dev/shm.
#
# Rows, as name (reference):
#   loop            floor_many: open, read, create, write, close of each file
#                   in one process, two threads (bench/floor_many.c)
#   suffix, target, suffix-no-sync, in-place-no-sync, in-place: scenetrim
#                   --jobs=2 (loop); the loop flushes nothing, so on ext4 the
#                   rows without the flush are the ones to set beside it
#   floor-xargs     the bare copy (bench/floor.c) run once per file by
#                   xargs -P 2 (loop); scenetrim's rows beside it too
#   old-beside      the per-file shell recipe the batch mode replaces, run
#                   in the first two rounds only (loop)
#   in-place sync   against in-place --no-sync, on ext4
# and the peak memory of --in-place over 100,000 small files from a list.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$source/build-bench/scenetrim}")
rounds=${ROUNDS:-7}
cpus=${CPUS:-12,13}
ext4=${EXT4:-/var/tmp}
if [ -z "${BATCH_BENCH_UNSHARED:-}" ] && [ "$(id -u)" -eq 0 ]; then
  exec env BATCH_BENCH_UNSHARED=1 unshare --mount bash "$0" "$@"
fi
work=$(mktemp -d)
ext4_work=$(mktemp -d -p "$ext4")
trap 'umount -q "$work/tmpfs" 2>/dev/null || true; rm -rf "$work" "$ext4_work"' EXIT
mkdir "$work/tmpfs"
if [ "$(id -u)" -eq 0 ]; then
  mount -t tmpfs -o size=3g tmpfs "$work/tmpfs"
  tmpfs=$work/tmpfs
else
  tmpfs=$(mktemp -d -p /dev/shm)
fi
cc -O2 -o "$work/floor_many" "$source/bench/floor_many.c" -lpthread
cc -O2 -static -o "$work/floor" "$source/bench/floor.c"
pin=(taskset -c "$cpus")

# make_set DIR COUNT BYTES: COUNT scenes of BYTES, scene text as users have
# it (examples/scene.txt's records, comments after the values), and their list.
make_set() {
  local dir=$1 count=$2 bytes=$3
  mkdir -p "$dir/master"
  awk -v limit="$bytes" 'NR < 4 { head = head $0 "\n" } NR >= 4 { body = body $0 "\n" }
    END { printf "%s", head; for (total = length(head); total < limit; total += length(body)) printf "%s", body }' \
    "$source/examples/scene.txt" >"$dir/one"
  truncate -s "$bytes" "$dir/one"
  for ((i = 0; i < count; i++)); do
    cp "$dir/one" "$dir/master/$i.scene"
  done
}
# fresh DIR: the set's files as at the start, the list of their names.
fresh() {
  rm -rf "$1/tree" "$1/out"
  cp -a "$1/master" "$1/tree"
  (cd "$1/tree" && find . -name '*.scene' -print0 >"$1/list")
  sync -f "$1/tree" 2>/dev/null || true
}
# timed DIR COMMAND...: runs it in DIR/tree, pinned; prints nanoseconds.
timed() {
  local dir=$1 start end
  shift
  cd "$dir/tree"
  start=$(date +%s%N)
  "${pin[@]}" "$@" >/dev/null 2>&1 </dev/null || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  cd - >/dev/null
  echo $((end - start))
}
# shellcheck disable=SC2016 # sh's variables, not this shell's
old_beside='find . -name "*.scene" -type f -print0 | xargs -0 -P 2 -n 1 sh -c '\''[ -e "$1.trimmed" ] ||
  { scenetrim "$1" "$1.trimmed.part" && mv -f "$1.trimmed.part" "$1.trimmed"; } ||
  { rm -f "$1.trimmed.part"; exit 1; }'\'' sh'
PATH=$(dirname "$program"):$PATH
export PATH

declare -A times  # "set row" -> the times of its rounds, blank-separated
run_row() { # run_row SET_DIR LABEL COMMAND...
  local set=$1 label=$2
  shift 2
  fresh "$set"
  times[$label]+="$(timed "$set" "$@") "
}
sets=("$tmpfs/small:1000:4096" "$tmpfs/large:200:4194304" "$ext4_work/small:1000:4096" "$ext4_work/large:200:4194304")
for entry in "${sets[@]}"; do
  IFS=: read -r dir count bytes <<<"$entry"
  make_set "$dir" "$count" "$bytes"
done
for ((round = 0; round < rounds; round++)); do
  for entry in "${sets[@]}"; do
    IFS=: read -r dir count bytes <<<"$entry"
    fs=tmpfs
    [[ $dir != "$ext4_work"* ]] || fs=ext4
    set="$fs ${count}x$((bytes / 1024))KiB"
    run_row "$dir" "$set|loop" "$work/floor_many" 2 ../list .floor
    run_row "$dir" "$set|suffix" "$program" --jobs=2 --suffix=.trimmed --files0-from=../list
    run_row "$dir" "$set|target" "$program" --jobs=2 --target-directory=../out --files0-from=../list
    run_row "$dir" "$set|suffix-no-sync" "$program" --jobs=2 --suffix=.trimmed --no-sync --files0-from=../list
    run_row "$dir" "$set|in-place-no-sync" "$program" --jobs=2 --in-place --no-sync --files0-from=../list
    run_row "$dir" "$set|in-place" "$program" --jobs=2 --in-place --files0-from=../list
    run_row "$dir" "$set|floor-xargs" sh -c "xargs -0 -P 2 -I{} $work/floor {} {}.floor <../list"
    if [ "$round" -lt 2 ] && [ "$count" -eq 1000 ] && [ "$fs" = tmpfs ]; then
      run_row "$dir" "$set|old-beside" sh -c "$old_beside"
    fi
  done
done

# median_ratio SET ROW REFERENCE: the median of ROW's time over REFERENCE's,
# round by round.
median_ratio() {
  paste <(tr ' ' '\n' <<<"${times[$1|$2]}") <(tr ' ' '\n' <<<"${times[$1|$3]}") |
    awk 'NF == 2 && $2 > 0 { print $1 / $2 }' | sort -g | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }'
}
median_ms() {
  tr ' ' '\n' <<<"${times[$1|$2]}" | awk 'NF' | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1e6 }'
}
echo "scenetrim batch bench: $rounds rounds, pinned to cores $cpus, $(date -u +%F)"
printf '%-18s %-17s %10s %10s %s\n' set row ms ratio "(against)"
for entry in "${sets[@]}"; do
  IFS=: read -r dir count bytes <<<"$entry"
  fs=tmpfs
  [[ $dir != "$ext4_work"* ]] || fs=ext4
  set="$fs ${count}x$((bytes / 1024))KiB"
  for row in loop suffix target suffix-no-sync in-place-no-sync in-place floor-xargs old-beside; do
    [ -n "${times[$set|$row]:-}" ] || continue
    printf '%-18s %-17s %10s %10s %s\n' "$set" "$row" "$(median_ms "$set" "$row")" \
      "$(median_ratio "$set" "$row" loop)" "(loop)"
  done
  printf '%-18s %-17s %10s %10s %s\n' "$set" "suffix" "" "$(median_ratio "$set" suffix floor-xargs)" "(floor-xargs)"
  printf '%-18s %-17s %10s %10s %s\n' "$set" "in-place" "" "$(median_ratio "$set" in-place in-place-no-sync)" \
    "(in-place-no-sync)"
  [ -z "${times[$set|old-beside]:-}" ] ||
    printf '%-18s %-17s %10s %10s %s\n' "$set" "old-beside" "" "$(median_ratio "$set" old-beside suffix)" "(suffix)"
done

# Peak memory: 100,000 small files through --files0-from, made by split in
# one process.
rm -rf "$tmpfs/large" "$tmpfs/small/tree" && mkdir -p "$tmpfs/many/tree"
head -n 10 "$tmpfs/small/one" >"$tmpfs/many/one"
(cd "$tmpfs/many/tree" && { yes "$(cat "$tmpfs/many/one")" || true; } | head -n 1000000 |
  split -l 10 -a 6 -d --additional-suffix=.scene - f && find . -name '*.scene' -print0 >"$tmpfs/many/list")
peak=$(cd "$tmpfs/many/tree" && /usr/bin/time -f %M "${pin[@]}" "$program" --jobs=2 --in-place --files0-from=../list 2>&1 >/dev/null | tail -n 1)
echo "peak memory, --in-place --jobs=2 over $(tr -cd '\0' <"$tmpfs/many/list" | wc -c) files from a list: $peak KiB"
