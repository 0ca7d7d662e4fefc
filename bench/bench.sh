#!/usr/bin/env bash
# What a run of scenetrim costs beside the floor (a bare 128 KiB read/write
# copy, bench/floor.c), cat and dd bs=128K, and beside other scenetrim
# builds, measured side by side and printed as one table a workload.
#
#   bench/bench.sh [LABEL=BINARY|LABEL=COMMIT ...]
#
# The programs: "scenetrim" (this checkout's release build), each LABEL
# given (a scenetrim binary, or a commit of this repository, which is built
# as a release build in build-bench/base-COMMIT), "floor" (static, -O2),
# "floor-dyn" (the same program linked dynamically with scenetrim's flags),
# "cat" and "dd". Workloads, each in turn:
#   - 4k: one run on a 4 KiB file, RUNS runs a round from a shell loop (with
#     /bin/true as "true", the cost of starting a program);
#   - batch: BATCH files of 4 MiB through xargs -P 2 -n 2, on tmpfs and on the
#     disk; cat runs through sh -c for its redirection, which costs it a
#     process more a file;
#   - big: one file of BIG MiB, on tmpfs and on the disk;
#   - null: the same file on tmpfs, written to /dev/null: the read and the
#     rewrite alone;
#   - pipe: cat FILE | PROGRAM /dev/stdin /dev/stdout | cat >OUT on tmpfs,
#     where cat's row is cat | cat | cat;
#   - memory: peak resident memory (GNU time) of one run on a 4 KiB, a 4 MiB
#     and a BIG MiB file and on one line of BIG MiB, and its CPU seconds on
#     the BIG MiB file.
# batch, big, null and pipe run on three kinds of data (bench/make_scene): scene
# text shaped like examples/scene.txt ("commented", a comment after the
# values on 19 % of the lines), the same with comment lines of their own
# ("comment-lines": a tenth of the lines begin with "#", two of every three
# of them no banner, as "# normals follow") and "sparse" text (no comment
# but the header).
#
# In a round every program runs once, in the reverse order every other
# round; every output file exists before its timed run, and a `sync`,
# untimed, writes back what earlier runs left before each one. Printed: the
# median of the rounds, and the medians of each round's ratio of a program
# to the floor, the dynamic floor, cat and the first scenetrim, run in the
# same round. Before anything is timed, every scenetrim's output is checked
# against an awk model of the rewrite on each kind of data.
#
# Environment (the defaults are a quick run of about a minute; FULL=1 makes
# the defaults those of the full run, in brackets):
#   ROUNDS=3 [11]  RUNS=50 [300]  BATCH=20 [200]  BIG=32 [256] (MiB)
#   KINDS="commented comment-lines sparse"   the kinds of data for batch, big and pipe
#   STATIC=1       also a build of this checkout with -DSCENETRIM_STATIC=ON,
#                  as "scenetrim-static"
#   ONE_CORE=1     then everything again pinned to the first processor that
#                  the script may use
#   BENCH_DIR      the disk's data directory (default: in build-bench, on the
#                  checkout's file system); BENCH_SHM the tmpfs one (/dev/shm)
# It says how much space it needs, checks that it is free and removes its
# data at the end. For a machine of two cores: taskset -c 2,3 bench/bench.sh.
# Needs cmake, a C and a C++ compiler, the static C library and GNU time
# (Debian: cmake g++ libc6-dev time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
me=bench/bench.sh
die() {
  echo "$me: $*" >&2
  exit 1
}

if [ "${FULL:-0}" = 1 ]; then
  rounds=${ROUNDS:-11} runs=${RUNS:-300} batch=${BATCH:-200} big=${BIG:-256}
else
  rounds=${ROUNDS:-3} runs=${RUNS:-50} batch=${BATCH:-20} big=${BIG:-32}
fi
read -ra kinds <<<"${KINDS:-commented comment-lines sparse}"
for kind in "${kinds[@]}"; do
  case $kind in commented | comment-lines | sparse) ;; *) die "KINDS: no kind '$kind' (commented, comment-lines, sparse)" ;; esac
done
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian: time)"
command -v cmake >/dev/null || die "cmake is missing (Debian: cmake)"

# Builds, kept between runs.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSCENETRIM_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target scenetrim make_scene floor floor_dynamic >/dev/null
declare -A binary=([scenetrim]=$build/scenetrim [floor]=$build/bench/floor [floor-dyn]=$build/bench/floor_dynamic)
scenetrims=(scenetrim)
if [ "${STATIC:-0}" = 1 ]; then
  grep -q SCENETRIM_STATIC "$root/CMakeLists.txt" || die "STATIC=1: this checkout has no SCENETRIM_STATIC option"
  cmake -S "$root" -B "$build-static" -DCMAKE_BUILD_TYPE=Release -DSCENETRIM_STATIC=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build-static" -j "$(nproc)" --target scenetrim >/dev/null
  binary[scenetrim-static]=$build-static/scenetrim
  scenetrims+=(scenetrim-static)
fi
# A commit's release build, from the commit's own files.
build_commit() {
  local commit dir
  commit=$(git -C "$root" rev-parse --verify --quiet "$1^{commit}") || die "'$1' is neither a program nor a commit"
  dir=$build/base-${commit:0:12}
  if [ ! -x "$dir/build/scenetrim" ]; then
    rm -rf "$dir" && mkdir -p "$dir/source"
    git -C "$root" archive "$commit" | tar -x -C "$dir/source"
    cmake -S "$dir/source" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$dir/build" -j "$(nproc)" --target scenetrim >/dev/null
  fi
  built=$dir/build/scenetrim
}
for pair in "$@"; do
  label=${pair%%=*} program=${pair#*=}
  [[ $pair == *=* && $label =~ ^[A-Za-z0-9_.-]+$ && -z ${binary[$label]+set} ]] || die "'$pair' is not a new LABEL=PROGRAM"
  if [ -f "$program" ] && [ -x "$program" ]; then
    binary[$label]=$(realpath "$program")
  else
    build_commit "$program"
    binary[$label]=$built
  fi
  scenetrims+=("$label")
done
programs=("${scenetrims[@]}" floor floor-dyn cat dd)

# Data: at most this much at a time on each file system, all of it removed
# at the end.
shm=$(mktemp -d "${BENCH_SHM:-/dev/shm}/scenetrim-bench.XXXXXX")
mkdir -p "${BENCH_DIR:-$build}"
disk=$(mktemp -d "${BENCH_DIR:-$build}/data.XXXXXX")
trap 'rm -rf "$shm" "$disk"' EXIT
trap 'exit 130' INT TERM
most() { echo $(($1 > $2 ? $1 : $2)); }
# Inputs and outputs of a batch, of a big file, and of the memory runs.
need_shm=$(most $((2 * batch * 5)) $((4 * big + 10)))
need_disk=$(most $((2 * batch * 5)) $((2 * big)))
free_mib() { df -P -B1M "$1" | awk 'NR == 2 { print $4 }'; }
echo "Data: up to $need_shm MiB in $shm ($(stat -f -c %T "$shm")) and $need_disk MiB in $disk ($(stat -f -c %T "$disk")) at a time, removed at the end."
(($(free_mib "$shm") > need_shm)) || die "$shm has less than $need_shm MiB free"
(($(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo) > need_shm + 512)) ||
  die "less than $need_shm MiB of memory is available for $shm"
(($(free_mib "$disk") > need_disk)) || die "$disk has less than $need_disk MiB free"

make_scene() { "$build/bench/make_scene" "$@" >/dev/null; }
# The files DIR/0.txt ... of a batch, made two at a time, and the argument
# lists of its runs: input and output paths, and the same as dd's operands.
make_batch() {
  local dir=$1 kind=$2 i
  mkdir -p "$dir"
  for ((i = 0; i < batch; i++)); do printf '%s\0' "$i"; done |
    xargs -0 -P 2 -I{} "$build/bench/make_scene" 4M "$dir/{}.txt" {} "--$kind" >/dev/null
  for ((i = 0; i < batch; i++)); do printf '%s\0%s\0' "$dir/$i.txt" "$dir/$i.out"; done >"$dir/paths"
  for ((i = 0; i < batch; i++)); do printf 'if=%s\0of=%s\0' "$dir/$i.txt" "$dir/$i.out"; done >"$dir/dd-paths"
}

# One run of a program from IN to OUT, under the command in `wrap` if any.
wrap=()
run() {
  case $1 in
    cat) "${wrap[@]}" cat "$2" >"$3" ;;
    dd) "${wrap[@]}" dd if="$2" of="$3" bs=128K status=none ;;
    true) "${wrap[@]}" /bin/true ;;
    *) "${wrap[@]}" "${binary[$1]}" "$2" "$3" ;;
  esac
}
# RUNS runs from IN to OUT, from a loop in sh, whose processes start faster
# than bash's.
# shellcheck disable=SC2016 # sh's variables, not this shell's
many_runs() {
  local command
  case $1 in
    cat) command='cat "$1" >"$2"' ;;
    dd) command='dd if="$1" of="$2" bs=128K status=none' ;;
    true) command=/bin/true ;;
    *) command='"$0" "$1" "$2"' ;;
  esac
  sh -c 'n=$3; while [ "$n" -gt 0 ]; do '"$command"' || exit 1; n=$((n - 1)); done' "${binary[$1]:-sh}" "$2" "$3" "$runs"
}
# shellcheck disable=SC2016 # sh's variables, not this shell's
batch_run() {
  case $1 in
    cat) xargs -0 -P 2 -n 2 -a "$2/paths" sh -c 'exec cat "$1" >"$2"' sh ;;
    dd) xargs -0 -P 2 -n 2 -a "$2/dd-paths" dd bs=128K status=none ;;
    *) xargs -0 -P 2 -n 2 -a "$2/paths" "${binary[$1]}" ;;
  esac
}
# shellcheck disable=SC2002 # the first cat is the pipe's writer
pipe_run() {
  case $1 in
    cat) cat "$2" | cat | cat >"$3" ;;
    dd) cat "$2" | dd bs=128K status=none | cat >"$3" ;;
    *) cat "$2" | "${binary[$1]}" /dev/stdin /dev/stdout | cat >"$3" ;;
  esac
}

# The rounds of one workload: WORKLOAD LABELS_VAR COMMAND ARGS..., where
# COMMAND LABEL ARGS... is one timed run. Each round's time, in seconds,
# goes to $times/LABEL.
times=$shm/times
rounds_of() {
  local name=$1 command=$3 round label start end i
  local -n labels=$2
  shift 3
  rm -rf "$times" && mkdir "$times"
  for label in "${labels[@]}"; do "$command" "$label" "$@"; done  # warm-up: the cache, the output files
  for ((round = 0; round < rounds; round++)); do
    local order=("${labels[@]}")
    if ((round % 2)); then
      order=()
      for ((i = ${#labels[@]} - 1; i >= 0; i--)); do order+=("${labels[i]}"); done
    fi
    for label in "${order[@]}"; do
      sync
      start=${EPOCHREALTIME/./}
      "$command" "$label" "$@"
      end=${EPOCHREALTIME/./}
      echo "$((end - start))e-6" >>"$times/$label"
    done
  done
  report "$name" labels
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median of the rounds' ratios of one program to another.
ratio() {
  [ -f "$times/$2" ] || { echo -; return; }
  paste -d' ' "$times/$1" "$times/$2" | awk '{ printf "%.3f\n", $1 / $2 }' | median
}
report() {
  local name=$1 label scale=1 unit=s
  local -n listed=$2
  if [ "$name" = 4k ]; then
    scale=$(awk -v n="$runs" 'BEGIN { print 1e6 / n }') unit="us a run"
  fi
  local first=()
  ((${#scenetrims[@]} > 1)) && first=("x ${scenetrims[0]}")
  printf '\n%-30s %12s %8s %9s %8s %s\n' "$name$mark" "$unit" "x floor" "x flr-dyn" "x cat" "${first[*]}"
  for label in "${listed[@]}"; do
    local more=()
    ((${#scenetrims[@]} > 1)) && more=("$(ratio "$label" "${scenetrims[0]}")")
    printf '%-30s %12s %8s %9s %8s %s\n' "$label" \
      "$(median <"$times/$label" | awk -v s="$scale" '{ printf (s == 1 ? "%.4f" : "%.1f"), $1 * s }')" \
      "$(ratio "$label" floor)" "$(ratio "$label" floor-dyn)" "$(ratio "$label" cat)" "${more[*]}"
  done
}

# The rewrite, a line at a time: every scenetrim must agree with it on each
# kind of data before anything is timed.
# shellcheck disable=SC2016 # awk's fields, not this shell's
model='NR == 1 { print "0xdb0ace00 21   # header"; next }
{ n = NR - 1; start = substr($0, 1, 31)
  if (start == "#---------------------- GeoSet ") target = n + 18
  else if (start == "#---------------------- Texture") target = n + 19
  if (n != target) print }'
check_outputs() {
  local kind label input=$shm/check.txt
  for kind in "${kinds[@]}"; do
    make_scene 8M "$input" 7 "--$kind"
    awk "$model" "$input" >"$input.expected"
    for label in "${scenetrims[@]}"; do
      "${binary[$label]}" "$input" "$input.out"
      cmp -s "$input.out" "$input.expected" || die "$label's output on $kind data is not the rewrite's"
    done
  done
  rm -f "$input" "$input.out" "$input.expected"
}

workloads() {
  # shellcheck disable=SC2034 # given to rounds_of by name
  local with_true=("${programs[@]}" true) kind place dir
  make_scene 1M "$shm/scene.txt" 1 --commented
  head -c 4096 "$shm/scene.txt" >"$shm/4k.txt"
  rm "$shm/scene.txt"
  rounds_of 4k with_true many_runs "$shm/4k.txt" "$shm/4k.out"
  for kind in "${kinds[@]}"; do
    for place in tmpfs disk; do
      dir=$shm/batch
      [ "$place" = tmpfs ] || dir=$disk/batch
      make_batch "$dir" "$kind"
      rounds_of "batch-$place-$kind" programs batch_run "$dir"
      rm -rf "$dir"
    done
    for place in tmpfs disk; do
      dir=$shm
      [ "$place" = tmpfs ] || dir=$disk
      make_scene "${big}M" "$dir/big.txt" 42 "--$kind"
      rounds_of "big-$place-$kind" programs run "$dir/big.txt" "$dir/big.out"
      if [ "$place" = tmpfs ]; then
        rounds_of "null-$kind" programs run "$dir/big.txt" /dev/null
        rounds_of "pipe-$kind" programs pipe_run "$dir/big.txt" "$dir/big.out"
      fi
      rm -f "$dir/big.txt" "$dir/big.out"
    done
  done

  # Peak memory, and CPU time on the big file: one run each.
  make_scene 4M "$shm/4m.txt" 1 --commented
  make_scene "${big}M" "$shm/big.txt" 42 --commented
  make_scene "${big}M" "$shm/line.txt" --one-line
  printf '\n%-30s %9s %9s %9s %9s %12s\n' "peak RSS, MiB$mark" "4 KiB" "4 MiB" "$big MiB" "line" "CPU s $big MiB"
  local label file rss user system cpu cells
  for label in "${programs[@]}"; do
    cells=()
    for file in 4k 4m big line; do
      run "$label" "$shm/$file.txt" "$shm/$file.out"
      wrap=(/usr/bin/time -f '%M %U %S' -o "$shm/usage")
      run "$label" "$shm/$file.txt" "$shm/$file.out"
      wrap=()
      read -r rss user system <"$shm/usage"
      cells+=("$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')")
      if [ "$file" = big ]; then cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }'); fi
    done
    cells+=("$cpu")
    printf '%-30s %9s %9s %9s %9s %12s\n' "$label" "${cells[@]}"
  done
  rm -f "$shm"/4m.* "$shm"/big.* "$shm"/line.* "$shm/usage"
}

check_outputs
echo "$(nproc) processors; $rounds rounds; medians, and medians of each round's ratio to the program run beside it"
mark=''
workloads
if [ "${ONE_CORE:-0}" = 1 ]; then
  processor=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
  taskset -pc "$processor" $$ >/dev/null
  mark=" (cpu $processor)"
  echo
  echo "Pinned to processor $processor alone:"
  workloads
fi
