#!/usr/bin/env bash
# The durable flush of two scenetrim builds or variants side by side, on
# ext4: each round runs every measurement of a row once, one right after
# the other, in the reverse order every other round, and divides times of
# the same round; the table gives the medians of those paired ratios, their
# least and greatest, and the median times.
#
#   bench/flush_bench.sh A B
#
# A and B are each a scenetrim binary, or a binary after VAR=VALUE words
# for its environment, as one argument: 'SCENETRIM_X=y build/scenetrim'.
#
# Rows, every run pinned to two cores with taskset and given --jobs=2, on
# sets of scenes laid in an ext4 folder (examples/scene.txt's records, as
# batch_bench.sh makes them):
#   1000 x 4 KiB, 10,000 x 4 KiB, 200 x 4 MiB: --in-place (durable), and
#     --in-place --no-sync followed by one `sync` in the timed part;
#     durable over that, for each of A and B, and B's durable over A's
#   1000 x 4 KiB with a writer: --in-place alone, and with a dd of 3000 MiB
#     to the same file system started just before (the timed run starts
#     once dd has written 256 MiB); with over alone, for each of A and B,
#     and B's over A's with it. dd's file is removed after each run.
# Before each timed run the set is laid anew from a master copy and flushed
# (untimed); afterwards the tree is removed.
#
# Environment: ROUNDS (default 11), WRITER_ROUNDS (the rounds with the
# writer, default 7), CPUS (the two cores to pin to, default 12,13),
# WRITER_CPU (dd's core, default 14), EXT4 (a folder on ext4, default
# /var/tmp), WRITER_CONV (dd's conv=, default fdatasync; empty: none, so
# that its data sit dirty in the page cache), ROWS (an extended regular
# expression: only the rows whose label it matches).
set -euo pipefail
[ $# -eq 2 ] || {
  echo "usage: $0 A B   (each: [VAR=VALUE ...] PROGRAM, one argument)" >&2
  exit 2
}
source=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-11}
writer_rounds=${WRITER_ROUNDS:-7}
cpus=${CPUS:-12,13}
writer_cpu=${WRITER_CPU:-14}
ext4=${EXT4:-/var/tmp}
writer_conv=${WRITER_CONV-fdatasync}
pin=(taskset -c "$cpus")

# variant WORDS: the environment words as they are, the program made absolute.
variant() {
  local -a words
  read -r -a words <<<"$1"
  [ ${#words[@]} -gt 0 ] || {
    echo "empty variant" >&2
    exit 2
  }
  words[-1]=$(realpath "${words[-1]}")
  [ -x "${words[-1]}" ] || {
    echo "not a program: ${words[-1]}" >&2
    exit 2
  }
  echo "${words[*]}"
}
declare -A command
command[A]=$(variant "$1")
command[B]=$(variant "$2")

work=$(mktemp -d -p "$ext4")
writer_file=$work/writer
# shellcheck source=bench/writer.sh
source "$source/bench/writer.sh"
trap '[ "$writer" -eq 0 ] || kill "$writer" 2>/dev/null || true; rm -rf "$work"' EXIT

# make_set DIR COUNT BYTES: COUNT scenes of BYTES in DIR/master.
make_set() {
  local dir=$1 count=$2 bytes=$3 i
  mkdir -p "$dir/master"
  awk -v limit="$bytes" 'NR < 4 { head = head $0 "\n" } NR >= 4 { body = body $0 "\n" }
    END { printf "%s", head; for (total = length(head); total < limit; total += length(body)) printf "%s", body }' \
    "$source/examples/scene.txt" >"$dir/one"
  truncate -s "$bytes" "$dir/one"
  for ((i = 0; i < count; i++)); do
    cp "$dir/one" "$dir/master/$i.scene"
  done
}
# fresh DIR: the set's files as at the start in DIR/tree, their list in
# DIR/list; flushed, so that no run writes back another's.
fresh() {
  rm -rf "$1/tree"
  cp -a "$1/master" "$1/tree"
  (cd "$1/tree" && find . -name '*.scene' -print0 >"$1/list")
  sync -f "$1/tree"
}
# timed DIR HOW VARIANT: one run over DIR's fresh set; HOW is durable,
# no-sync-sync or writer. Its time in microseconds in $took.
took=0
timed() {
  local dir=$1 how=$2 start end
  local -a run
  read -r -a run <<<"${command[$3]}"
  run=(env "${run[@]}")
  fresh "$dir"
  cd "$dir/tree"
  [ "$how" != writer ] || start_writer "$writer_file"
  start=${EPOCHREALTIME/./}
  if [ "$how" = no-sync-sync ]; then
    "${pin[@]}" "${run[@]}" --in-place --no-sync --jobs=2 --files0-from=../list >/dev/null 2>&1 </dev/null || {
      echo "failed: ${command[$3]} in $dir" >&2
      exit 1
    }
    sync
  else
    "${pin[@]}" "${run[@]}" --in-place --jobs=2 --files0-from=../list >/dev/null 2>&1 </dev/null || {
      echo "failed: ${command[$3]} in $dir" >&2
      exit 1
    }
  fi
  end=${EPOCHREALTIME/./}
  cd "$work"
  [ "$how" != writer ] || stop_writer "$writer_file"
  took=$((end - start))
  rm -rf "$dir/tree"
}

# Rows as SET|LABEL|KIND: KIND sync sets durable against no-sync-sync,
# KIND writer sets writer against durable.
rows=(
  "$work/s1k|1000x4KiB|sync"
  "$work/s10k|10000x4KiB|sync"
  "$work/l200|200x4MiB|sync"
  "$work/s1k|1000x4KiB writer|writer"
)
if [ -n "${ROWS:-}" ]; then
  mapfile -t rows < <(printf '%s\n' "${rows[@]}" | awk -F '|' -v want="$ROWS" '$2 ~ want')
  [ ${#rows[@]} -gt 0 ] || {
    echo "no row matches $ROWS" >&2
    exit 2
  }
fi
for row in "${rows[@]}"; do
  IFS='|' read -r set label _ <<<"$row"
  [ -d "$set/master" ] && continue
  case $label in
  1000x4KiB*) make_set "$set" 1000 4096 ;;
  10000x4KiB) make_set "$set" 10000 4096 ;;
  200x4MiB) make_set "$set" 200 $((4 << 20)) ;;
  esac
done

declare -A times # "LABEL|VARIANT|HOW" -> the times of its rounds, blank-separated
for ((round = 0; round < rounds; round++)); do
  for row in "${rows[@]}"; do
    IFS='|' read -r set label kind <<<"$row"
    if [ "$kind" = writer ]; then
      [ "$round" -lt "$writer_rounds" ] || continue
      order=("A durable" "A writer" "B durable" "B writer")
    else
      order=("A durable" "A no-sync-sync" "B durable" "B no-sync-sync")
    fi
    if [ $((round % 2)) -eq 1 ]; then
      order=("${order[3]}" "${order[2]}" "${order[1]}" "${order[0]}")
    fi
    for step in "${order[@]}"; do
      read -r name how <<<"$step"
      timed "$set" "$how" "$name"
      times[$label|$name|$how]+="$took "
    done
  done
done

# ratio X Y: the median of X's time over Y's, round by round, then the
# least and greatest, as "median (least to greatest)".
ratio() {
  paste <(tr ' ' '\n' <<<"${times[$1]}") <(tr ' ' '\n' <<<"${times[$2]}") |
    awk 'NF == 2 && $2 > 0 { printf "%.3f\n", $1 / $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%s (%s to %s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median_ms() {
  tr ' ' '\n' <<<"${times[$1]}" | awk 'NF' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1e3 }'
}
echo "scenetrim durable flush on ext4 ($ext4), in place, --jobs=2, pinned to cores $cpus, $(date -u +%F)"
echo "A: ${command[A]}"
echo "B: ${command[B]}"
echo "$rounds rounds ($writer_rounds with the writer: dd of 3000 MiB${writer_conv:+, conv=$writer_conv}, core $writer_cpu)"
printf '%-18s %-14s %11s %11s %24s %24s %24s\n' row against "A ms" "B ms" "A / against" "B / against" "B / A"
for row in "${rows[@]}"; do
  IFS='|' read -r _ label kind <<<"$row"
  if [ "$kind" = writer ]; then
    ours=writer reference=durable against=alone
  else
    ours=durable reference=no-sync-sync against="no-sync+sync"
  fi
  printf '%-18s %-14s %11s %11s %24s %24s %24s\n' "$label" "$against" \
    "$(median_ms "$label|A|$ours")" "$(median_ms "$label|B|$ours")" \
    "$(ratio "$label|A|$ours" "$label|A|$reference")" "$(ratio "$label|B|$ours" "$label|B|$reference")" \
    "$(ratio "$label|B|$ours" "$label|A|$ours")"
  printf '%-18s %-14s %11s %11s\n' "" "($against)" "$(median_ms "$label|A|$reference")" \
    "$(median_ms "$label|B|$reference")"
done
