#!/usr/bin/env bash
# Times scenetrim beside a plain block copy, cat and an awk one-liner doing
# the same job, on one synthetic scene file, and prints a table.
#
#   bench/run.sh [SIZE] [ROUNDS]     SIZE as make_scene takes it (default 64M)
#
# Files go to $BENCH_DIR (default build-bench/data, on the same disk as the
# checkout). Needs cmake, a C++ compiler, mawk and /usr/bin/time (Debian:
# mawk time).
set -euo pipefail

size=${1:-64M}
rounds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
data=${BENCH_DIR:-$build/data}

for tool in mawk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing (Debian: apt-get install mawk time)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSCENETRIM_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target scenetrim make_scene >/dev/null
mkdir -p "$data"
scene=$data/scene-$size.txt
line=$data/line-$size.txt
out=$data/out
[ -f "$scene" ] || "$build/bench/make_scene" "$size" "$scene" 42
[ -f "$line" ] || "$build/bench/make_scene" "$size" "$line" --one-line

# The same rewrite, one line at a time.
awk_program='NR == 1 { print "0xdb0ace00 21   # header"; next }
{ n = NR - 1; start = substr($0, 1, 31)
  if (start == "#---------------------- GeoSet ") target = n + 18
  else if (start == "#---------------------- Texture") target = n + 19
  if (n != target) print }'

# Each program reads $input and writes $out; the ones that write to standard
# output have it sent there.
command_of() {
  case $1 in
    scenetrim) cmd=("$build/scenetrim" "$2" "$out") to_stdout=0 ;;
    copy) cmd=(dd if="$2" of="$out" bs=128K status=none) to_stdout=0 ;;
    cat) cmd=(cat "$2") to_stdout=1 ;;
    awk) cmd=(mawk "$awk_program" "$2") to_stdout=1 ;;
  esac
}

run() {
  command_of "$1" "$2"
  if [ "$to_stdout" = 1 ]; then "${cmd[@]}" >"$out"; else "${cmd[@]}"; fi
}

# One timed run: wall seconds, peak resident KiB and CPU seconds (user and
# system), appended to a file.
measure() {
  local name=$1 input=$2 start end
  command_of "$name" "$input"
  rm -f "$out"
  start=$EPOCHREALTIME
  if [ "$to_stdout" = 1 ]; then
    /usr/bin/time -f "%M %U %S" -o "$data/rss" "${cmd[@]}" >"$out"
  else
    /usr/bin/time -f "%M %U %S" -o "$data/rss" "${cmd[@]}"
  fi
  end=$EPOCHREALTIME
  echo "$start $end $(cat "$data/rss")" | awk '{ printf "%.6f %d %.2f\n", $2 - $1, $3, $4 + $5 }' >>"$data/$name.times"
}

names=(scenetrim copy cat awk)
for name in "${names[@]}"; do
  rm -f "$data/$name.times"
  measure "$name" "$scene"  # warm-up: the cache holds the input from here on
  rm -f "$data/$name.times"
done

run scenetrim "$scene" && cp "$out" "$data/expected"
run awk "$scene"
cmp -s "$out" "$data/expected" || { echo "bench/run.sh: scenetrim and awk disagree" >&2; exit 1; }

for ((round = 0; round < rounds; round++)); do
  for name in "${names[@]}"; do
    measure "$name" "$scene"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
bytes=$(stat -c %s "$scene")

# "x copy" is the median of each round's ratio to the copy run beside it,
# which cancels the drift of a shared machine's disk between rounds.
echo "input: $(basename "$scene"), $bytes bytes; $rounds rounds; medians of wall and CPU time"
printf '%-10s %10s %10s %10s %10s %12s\n' program seconds MB/s "x copy" "CPU s" "peak RSS"
for name in "${names[@]}"; do
  time=$(cut -d' ' -f1 "$data/$name.times" | median)
  rss=$(cut -d' ' -f2 "$data/$name.times" | sort -n | tail -1)
  cpu=$(cut -d' ' -f3 "$data/$name.times" | median)
  ratio=$(paste -d' ' "$data/$name.times" "$data/copy.times" | awk '{ print $1 / $4 }' | median)
  awk -v n="$name" -v t="$time" -v b="$bytes" -v x="$ratio" -v r="$rss" -v u="$cpu" \
    'BEGIN { printf "%-10s %10.3f %10.0f %10.2f %10.2f %8.1f MiB\n", n, t, b / t / 1e6, x, u, r / 1024 }'
done

# Many small files: the cost of starting is what a batch feels.
small=$data/small.txt
head -c 4096 "$scene" >"$small"
per_file() {
  local start=$EPOCHREALTIME
  for ((i = 0; i < 500; i++)); do run "$1" "$small"; done
  echo "$start $EPOCHREALTIME" | awk '{ printf "%.2f", ($2 - $1) * 1e6 / 500 }'
}
echo "a 4 KiB file, 500 runs: scenetrim $(per_file scenetrim) us, copy $(per_file copy) us, cat $(per_file cat) us a file"

rm -f "$data/scenetrim.times"
measure scenetrim "$line"
[ "$(cat "$out")" = "0xdb0ace00 21   # header" ] || { echo "bench/run.sh: wrong output for one line" >&2; exit 1; }
echo "one line of $(stat -c %s "$line") bytes: peak RSS $(awk '{ printf "%.1f MiB", $2 / 1024 }' "$data/scenetrim.times")"
rm -f "$out" "$small" "$data/expected" "$data/rss" "$data"/*.times
