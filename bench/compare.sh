#!/usr/bin/env bash
# What a run of scenetrim costs beside cat, dd and a bare copy program, and
# beside other builds of scenetrim, measured side by side: every program in
# each round, rounds interleaved, medians of the rounds and of each round's
# ratio to the program run beside it.
#
#   bench/compare.sh [LABEL=PROGRAM ...]
#
# Each LABEL=PROGRAM is a scenetrim binary to compare (default: this
# checkout's release build, as "scenetrim"); the first one named is the one
# the others are compared with. Three workloads, each to existing output
# files:
#   - one run on a 4 KiB file, RUNS runs a round (the cost of a run);
#   - a batch of BATCH files of 4 MiB through xargs -P 2;
#   - one file of 256 MiB: wall and CPU time, and peak memory.
# ROUNDS (default 7), RUNS (default 300) and BATCH (default 200) are taken
# from the environment; files go to $BENCH_DIR (default build-bench/data).
# To see a machine of two cores, run it under taskset -c 0,1.
set -euo pipefail

rounds=${ROUNDS:-7}
runs=${RUNS:-300}
batch=${BATCH:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
data=${BENCH_DIR:-$build/data}

command -v /usr/bin/time >/dev/null || { echo "bench/compare.sh: /usr/bin/time is missing (Debian: time)" >&2; exit 2; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSCENETRIM_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target scenetrim make_scene bare_copy >/dev/null

declare -A binary
labels=()
for pair in "${@:-scenetrim=$build/scenetrim}"; do
  labels+=("${pair%%=*}")
  binary[${pair%%=*}]=$(realpath "${pair#*=}")
done
binary[bare_copy]=$build/bench/bare_copy
references=(cat dd bare_copy)
all=("${labels[@]}" "${references[@]}")

mkdir -p "$data/batch"
small=$data/small.txt
big=$data/big.txt
[ -f "$big" ] || "$build/bench/make_scene" 256M "$big" 42
head -c 4096 "$big" >"$small"
files=()
for ((i = 0; i < batch; i++)); do
  files+=("$data/batch/$i.txt")
  [ -f "${files[i]}" ] || "$build/bench/make_scene" 4M "${files[i]}" "$i"
done

# The command that runs one program on one file, in `cmd`; `to_stdout` says
# that its output goes to standard output. The output file exists already.
command_of() {
  to_stdout=0
  case $1 in
    cat) cmd=(cat "$2") to_stdout=1 ;;
    dd) cmd=(dd if="$2" of="$3" bs=128K status=none) ;;
    true) cmd=(/bin/true) ;;
    *) cmd=("${binary[$1]}" "$2" "$3") ;;
  esac
}
run() {
  command_of "$@"
  if [ "$to_stdout" = 1 ]; then "${cmd[@]}" >"$3"; else "${cmd[@]}"; fi
}
# The same as a command for xargs: $0 the program, $1 the input; each
# program has output files of its own.
batch_command() {
  case $1 in
    cat) echo 'cat "$1" >"$1.cat.out"' ;;
    dd) echo 'dd if="$1" of="$1.dd.out" bs=128K status=none' ;;
    *) echo '"$0" "$1" "$1.'"$1"'.out"' ;;
  esac
}

# Each measurement appends one number to $times/<workload>.<label>.
times=$data/times
record() { echo "$3" >>"$times/$1.$2"; }
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f", b - a }'; }

per_run() {
  local start=$EPOCHREALTIME i
  for ((i = 0; i < runs; i++)); do run "$1" "$small" "$data/small.$1.out"; done
  record per_run "$1" "$(awk -v s="$(seconds_since "$start")" -v n="$runs" 'BEGIN { printf "%.2f", s * 1e6 / n }')"
}
# What the runs before left for the disk to write is written back first,
# untimed, so that it does not land in the time of the run that follows.
batch_run() {
  sync
  local start=$EPOCHREALTIME
  printf '%s\0' "${files[@]}" | xargs -0 -P 2 -n 1 sh -c "$(batch_command "$1")" "${binary[$1]:-$1}"
  record batch "$1" "$(seconds_since "$start")"
}
big_run() {
  sync
  local start=$EPOCHREALTIME
  command_of "$1" "$big" "$data/big.$1.out"
  if [ "$to_stdout" = 1 ]; then
    /usr/bin/time -f "%M %U %S" -o "$data/usage" "${cmd[@]}" >"$data/big.$1.out"
  else
    /usr/bin/time -f "%M %U %S" -o "$data/usage" "${cmd[@]}"
  fi
  record big "$1" "$(seconds_since "$start")"
  read -r rss user system <"$data/usage"
  record big_cpu "$1" "$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')"
  record big_rss "$1" "$rss"
}

rm -rf "$times" && mkdir "$times"
# A first pass warms the cache and makes every output file.
for label in "${all[@]}" true; do
  run "$label" "$small" "$data/small.$label.out"
done
for label in "${all[@]}"; do
  batch_run "$label"
  big_run "$label"
done
rm -rf "$times" && mkdir "$times"
"${binary[${labels[0]}]}" "$big" "$data/expected"
for label in "${labels[@]}"; do
  "${binary[$label]}" "$big" "$data/big.out"
  cmp -s "$data/big.out" "$data/expected" || { echo "bench/compare.sh: $label and ${labels[0]} disagree" >&2; exit 1; }
done

# Every other round runs the programs in the reverse order, so that none
# always follows the same one (and, say, always pays for writing back the
# output that one left in the cache).
for ((round = 0; round < rounds; round++)); do
  order=("${all[@]}")
  if ((round % 2)); then
    order=()
    for ((i = ${#all[@]} - 1; i >= 0; i--)); do order+=("${all[i]}"); done
  fi
  for label in "${order[@]}" true; do per_run "$label"; done
  for label in "${order[@]}"; do batch_run "$label"; done
  for label in "${order[@]}"; do big_run "$label"; done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median of the rounds' ratios of one program to another.
ratio() { paste -d' ' "$times/$1.$2" "$times/$1.$3" | awk '{ print $1 / $2 }' | median; }

echo "$(nproc) processors, $rounds rounds; medians, and the medians of each round's ratios"
printf '\n%-16s %10s %8s %8s\n' "4 KiB file" "us a run" "x cat" "x ${labels[0]}"
for label in "${all[@]}" true; do
  printf '%-16s %10s %8.2f %8.2f\n' "$label" "$(median <"$times/per_run.$label")" \
    "$(ratio per_run "$label" cat)" "$(ratio per_run "$label" "${labels[0]}")"
done
printf '\n%-16s %10s %8s %8s\n' "$batch x 4 MiB" "seconds" "x cat" "x ${labels[0]}"
for label in "${all[@]}"; do
  printf '%-16s %10.3f %8.2f %8.2f\n' "$label" "$(median <"$times/batch.$label")" \
    "$(ratio batch "$label" cat)" "$(ratio batch "$label" "${labels[0]}")"
done
printf '\n%-16s %10s %8s %8s %8s %8s %10s\n' "256 MiB file" "seconds" "x cat" "x ${labels[0]}" "CPU s" "CPU x" "peak RSS"
for label in "${all[@]}"; do
  printf '%-16s %10.3f %8.2f %8.2f %8.2f %8.2f %6.1f MiB\n' "$label" "$(median <"$times/big.$label")" \
    "$(ratio big "$label" cat)" "$(ratio big "$label" "${labels[0]}")" "$(median <"$times/big_cpu.$label")" \
    "$(ratio big_cpu "$label" "${labels[0]}")" "$(sort -n "$times/big_rss.$label" | tail -1 | awk '{ print $1 / 1024 }')"
done
rm -f "$data"/*.out "$data"/batch/*.out
rm -rf "$data/expected" "$data/usage" "$times"
