#!/usr/bin/env bash
# The batch mode beside its floors, side by side: each round runs every row
# once, in turn, and each row's time is divided by its reference's time of
# the same round; the table gives the medians of those paired ratios.
#
#   bench/batch_bench.sh [PROGRAM]    (default build-bench/scenetrim)
#
# Environment: ROUNDS (default 7), WRITER_ROUNDS (the rounds that also run
# the rows with a concurrent writer, default 3), CPUS (the cores to pin to,
# default 12,13: two, for --jobs=2 and two threads), WIDE_CPUS (the cores of
# the twelve-job row, default 0-11), WRITER_CPU (the writer's core, default
# 14), EXT4 (a folder on ext4, default /var/tmp), SETS (an extended regular
# expression: only the sets whose label it matches). The tmpfs sets use a
# tmpfs of their own, mounted in a mount namespace of the bench's own (needs
# root), or /dev/shm.
#
# Sets: scenes as users have them (examples/scene.txt's records, comments
# after the values), 1000 files a folder:
#   tmpfs 10000x4KiB, tmpfs 100000x1KiB, tmpfs 200x4096KiB,
#   ext4 10000x4KiB, ext4 200x4096KiB, ext4 1000x4KiB (with the writer),
#   tmpfs 10000x4KiB over 10 folders, the list alternating between them
#   (12 jobs, on WIDE_CPUS)
# Rows, as name (reference):
#   loop              floor_many: open, read, create, write, close of each
#                     file in one process, as many threads as jobs
#                     (bench/floor_many.c); it flushes nothing
#   loop-unnamed      the same, each copy made unnamed and linked in once
#                     written, as the batch makes it (loop); the batch's
#                     suffix and target beside it too
#   suffix, target, in-place-no-sync, suffix-no-sync: scenetrim --jobs=2
#                     (loop)
#   in-place          durable in place (in-place-no-sync, and
#                     no-sync-then-sync: --in-place --no-sync followed by one
#                     sync, both in the timed part)
#   floor-xargs       the bare copy (bench/floor.c) run once per file by
#                     xargs -P 2 (loop); scenetrim's suffix beside it too
#   in-place-writer   durable in place while dd writes 3000 MiB to the same
#                     file system (in-place of the same round, alone); the
#                     timed run starts once dd has written 256 MiB
# and the peak memory of --in-place --jobs=64 over 100,000 small files from
# a list.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$source/build-bench/scenetrim}")
rounds=${ROUNDS:-7}
writer_rounds=${WRITER_ROUNDS:-3}
cpus=${CPUS:-12,13}
wide_cpus=${WIDE_CPUS:-0-11}
writer_cpu=${WRITER_CPU:-14}
ext4=${EXT4:-/var/tmp}
only=${SETS:-.}
if [ -z "${BATCH_BENCH_UNSHARED:-}" ] && [ "$(id -u)" -eq 0 ]; then
  exec env BATCH_BENCH_UNSHARED=1 unshare --mount bash "$0" "$@"
fi
work=$(mktemp -d)
ext4_work=$(mktemp -d -p "$ext4")
# shellcheck source=bench/writer.sh
source "$source/bench/writer.sh"
writer_conv=fdatasync
trap '[ "$writer" -eq 0 ] || kill "$writer" 2>/dev/null || true
  umount -q "$work/tmpfs" 2>/dev/null || true; rm -rf "$work" "$ext4_work"' EXIT
mkdir "$work/tmpfs"
if [ "$(id -u)" -eq 0 ]; then
  mount -t tmpfs -o size=6g tmpfs "$work/tmpfs"
  tmpfs=$work/tmpfs
else
  tmpfs=$(mktemp -d -p /dev/shm)
fi
cc -O2 -o "$work/floor_many" "$source/bench/floor_many.c" -lpthread
cc -O2 -static -o "$work/floor" "$source/bench/floor.c"

# make_set DIR COUNT BYTES FOLDERS ORDER: COUNT scenes of BYTES in
# DIR/master, over FOLDERS folders, and their list in DIR/list, folder by
# folder (ORDER=grouped) or alternating between them (ORDER=alternating).
make_set() {
  local dir=$1 count=$2 bytes=$3 folders=$4 order=$5
  mkdir -p "$dir/master"
  awk -v limit="$bytes" 'NR < 4 { head = head $0 "\n" } NR >= 4 { body = body $0 "\n" }
    END { printf "%s", head; for (total = length(head); total < limit; total += length(body)) printf "%s", body }' \
    "$source/examples/scene.txt" >"$dir/one"
  truncate -s "$bytes" "$dir/one"
  for ((f = 0; f < folders; f++)); do mkdir "$dir/master/d$f"; done
  # The names, then the files: tee writes its input to each name it is given.
  awk -v count="$count" -v folders="$folders" -v order="$order" 'BEGIN {
    each = count / folders
    for (i = 0; i < count; i++) {
      if (order == "grouped") { f = int(i / each); n = i % each } else { f = i % folders; n = int(i / folders) }
      printf "./d%d/%d.scene%c", f, n, 0
    }
  }' >"$dir/list"
  # shellcheck disable=SC2016 # sh's parameters, not this shell's
  (cd "$dir/master" && xargs -0 -n 500 sh -c 'tee "$@" <"$0" >/dev/null' "$dir/one" <"$dir/list")
}
# fresh DIR: the set's files as at the start in DIR/tree, flushed.
fresh() {
  rm -rf "$1/tree" "$1/out"
  cp -a "$1/master" "$1/tree"
  sync -f "$1/tree" 2>/dev/null || true
}
# timed DIR CPUS COMMAND...: runs it in DIR/tree, pinned to CPUS; prints
# microseconds. A command that is `then-sync` followed by the rest runs the
# rest, then sync, both timed.
timed() {
  local dir=$1 on=$2 start end then_sync=0
  shift 2
  if [ "$1" = then-sync ]; then
    then_sync=1
    shift
  fi
  cd "$dir/tree"
  start=${EPOCHREALTIME/./}
  taskset -c "$on" "$@" >/dev/null 2>&1 </dev/null || {
    echo "failed: $*" >&2
    exit 1
  }
  [ "$then_sync" -eq 0 ] || sync
  end=${EPOCHREALTIME/./}
  cd "$work"
  echo $((end - start))
}
PATH=$(dirname "$program"):$PATH
export PATH

declare -A times  # "set|row" -> the times of its rounds, blank-separated
run_row() { # run_row SET_DIR LABEL CPUS COMMAND...
  local set=$1 label=$2
  shift 2
  fresh "$set"
  times[$label]+="$(timed "$set" "$@") "
}
sets=(
  "tmpfs 10000x4KiB:$tmpfs/small:10000:4096:10:grouped"
  "tmpfs 100000x1KiB:$tmpfs/tiny:100000:1024:100:grouped"
  "tmpfs 200x4096KiB:$tmpfs/large:200:4194304:1:grouped"
  "ext4 10000x4KiB:$ext4_work/small:10000:4096:10:grouped"
  "ext4 200x4096KiB:$ext4_work/large:200:4194304:1:grouped"
  "ext4 1000x4KiB, a writer:$ext4_work/writer:1000:4096:1:grouped"
  "tmpfs 10000x4KiB, 12 jobs over 10 folders:$tmpfs/wide:10000:4096:10:alternating"
)
chosen=()
for entry in "${sets[@]}"; do
  [[ ${entry%%:*} =~ $only ]] || continue
  chosen+=("$entry")
  IFS=: read -r _ dir count bytes folders order <<<"$entry"
  make_set "$dir" "$count" "$bytes" "$folders" "$order"
done
two=(--jobs=2 --files0-from=../list)
for ((round = 0; round < rounds; round++)); do
  for entry in "${chosen[@]}"; do
    IFS=: read -r set dir _ <<<"$entry"
    case $set in
      *writer)
        [ "$round" -lt "$writer_rounds" ] || continue
        run_row "$dir" "$set|in-place" "$cpus" "$program" --in-place "${two[@]}"
        fresh "$dir"
        start_writer "$dir/writer"
        times[$set|in-place-writer]+="$(timed "$dir" "$cpus" "$program" --in-place "${two[@]}") "
        stop_writer "$dir/writer"
        ;;
      *12\ jobs*)
        run_row "$dir" "$set|loop" "$wide_cpus" "$work/floor_many" 12 ../list .floor
        run_row "$dir" "$set|suffix" "$wide_cpus" "$program" --jobs=12 --suffix=.trimmed --files0-from=../list
        run_row "$dir" "$set|in-place-no-sync" "$wide_cpus" "$program" --jobs=12 --in-place --no-sync \
          --files0-from=../list
        ;;
      tmpfs*)
        run_row "$dir" "$set|loop" "$cpus" "$work/floor_many" 2 ../list .floor
        run_row "$dir" "$set|loop-unnamed" "$cpus" "$work/floor_many" 2 ../list .floor unnamed
        run_row "$dir" "$set|suffix" "$cpus" "$program" --suffix=.trimmed "${two[@]}"
        if [[ $set == *10000x4KiB ]]; then
          run_row "$dir" "$set|target" "$cpus" "$program" --target-directory=../out "${two[@]}"
          run_row "$dir" "$set|in-place-no-sync" "$cpus" "$program" --in-place --no-sync "${two[@]}"
          run_row "$dir" "$set|floor-xargs" "$cpus" sh -c "xargs -0 -P 2 -I{} $work/floor {} {}.floor <../list"
        fi
        ;;
      ext4*)
        run_row "$dir" "$set|loop" "$cpus" "$work/floor_many" 2 ../list .floor
        run_row "$dir" "$set|suffix-no-sync" "$cpus" "$program" --suffix=.trimmed --no-sync "${two[@]}"
        run_row "$dir" "$set|in-place-no-sync" "$cpus" "$program" --in-place --no-sync "${two[@]}"
        run_row "$dir" "$set|no-sync-then-sync" "$cpus" then-sync "$program" --in-place --no-sync "${two[@]}"
        run_row "$dir" "$set|in-place" "$cpus" "$program" --in-place "${two[@]}"
        ;;
    esac
  done
done

# median_ratio SET ROW REFERENCE: the median of ROW's time over REFERENCE's,
# round by round.
median_ratio() {
  paste <(tr ' ' '\n' <<<"${times[$1|$2]}") <(tr ' ' '\n' <<<"${times[$1|$3]}") |
    awk 'NF == 2 && $2 > 0 { print $1 / $2 }' | sort -g | awk '{ r[NR] = $1 } END { printf "%.3f", r[int((NR + 1) / 2)] }'
}
median_ms() {
  tr ' ' '\n' <<<"${times[$1|$2]}" | awk 'NF' | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1e3 }'
}
echo "scenetrim batch bench: $rounds rounds ($writer_rounds with the writer), pinned to cores $cpus, $(date -u +%F)"
printf '%-42s %-18s %10s %8s %s\n' set row ms ratio "(against)"
line() { # line SET ROW REFERENCE
  [ -n "${times[$1|$2]:-}" ] && [ -n "${times[$1|$3]:-}" ] || return 0
  printf '%-42s %-18s %10s %8s %s\n' "$1" "$2" "$(median_ms "$1" "$2")" "$(median_ratio "$1" "$2" "$3")" "($3)"
}
for entry in "${chosen[@]}"; do
  set=${entry%%:*}
  [ -z "${times[$set|loop]:-}" ] ||
    printf '%-42s %-18s %10s %8s\n' "$set" loop "$(median_ms "$set" loop)" ""
  for row in loop-unnamed suffix target suffix-no-sync in-place-no-sync floor-xargs; do
    line "$set" "$row" loop
  done
  for row in suffix target; do
    line "$set" "$row" loop-unnamed
  done
  line "$set" suffix floor-xargs
  line "$set" in-place in-place-no-sync
  line "$set" in-place no-sync-then-sync
  line "$set" in-place-writer in-place
done

# Peak memory: 100,000 small files through --files0-from, 64 jobs.
if [[ "tmpfs 100000x1KiB" =~ $only ]]; then
  fresh "$tmpfs/tiny"
  peak=$(cd "$tmpfs/tiny/tree" && /usr/bin/time -f %M "$program" --jobs=64 --in-place --files0-from=../list 2>&1 \
    >/dev/null | tail -n 1)
  echo "peak memory, --in-place --jobs=64 over $(tr -cd '\0' <"$tmpfs/tiny/list" | wc -c) files from a list: $peak KiB"
fi
