#!/usr/bin/env bash
# Builds the program, its unit tests and the three fuzz targets' corpus driver
# with Debian's cross compilers, and runs them under qemu-user: by default on
# arm64, on s390x (big-endian: the scan's word-at-a-time path must not
# depend on the byte order) and on i386 (32 bits). On each it runs the four
# unit tests, the fuzz targets over fuzz/corpus (the batch's inputs' over
# fuzz/batch_corpus) and the driver's own inputs (each result against its
# plain model), and the program
# on the example. On i386 it also rewrites a file of more than 4 GiB, sparse
# on a memory file system, with a banner and its dropped line on each side of
# the 4 GiB mark; the output goes through a pipe to cmp against the expected
# stream, made sparse the same way, so that nothing writes 4 GiB of data.
#
#   tests/cross_arch.sh [ARCH ...]      (arm64 s390x i386, the default)
#
# Needs what `./setup.sh cross` installs. GoogleTest is built for each
# target from the sources of Debian's googletest package, for all of them
# at once before the project. Everything is built in build-cross/ARCH of the
# checkout. Each architecture's programs run while the next one builds, the
# last one's side by side; each prints one line, and a failure its output.
set -euo pipefail
export LC_ALL=C
source=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- arm64 s390x i386

declare -A triplets=([arm64]=aarch64-linux-gnu [s390x]=s390x-linux-gnu [i386]=i686-linux-gnu)
declare -A qemu_cpus=([arm64]=aarch64 [s390x]=s390x [i386]=i386)
for arch in "$@"; do
  [ -n "${triplets[$arch]+set}" ] || { echo "$0: no architecture named '$arch' (${!triplets[*]})" >&2; exit 2; }
  triplet=${triplets[$arch]}
  for tool in "$triplet-g++" "qemu-${qemu_cpus[$arch]}"; do
    command -v "$tool" >/dev/null || { echo "$0: no $tool: ./setup.sh cross installs it" >&2; exit 1; }
  done
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "$0: no GoogleTest sources: ./setup.sh cross installs them" >&2; exit 1; }
# The unit tests: every test of tests/ that runs no program of its own.
units=(line_scan_test scene_rewrite_test block_io_test scene_filter_test)
jobs=$(nproc)
jobs=$((jobs < 4 ? jobs : 4))

# Configures $2 from the source folder $1 for $3 and builds the targets
# $4 (all when empty), quietly; the remaining arguments go to cmake's
# configure.
build() {
  local from=$1 to=$2 arch=$3 log=$2.log
  local -a targets
  read -ra targets <<<"$4"
  shift 4
  if ! { cmake -S "$from" -B "$to" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/${triplets[$arch]}.cmake" \
    -DCMAKE_BUILD_TYPE=Release "$@" && cmake --build "$to" -j "$jobs" ${targets[@]+--target "${targets[@]}"}; } \
    >"$log" 2>&1; then
    cat "$log"
    echo "$arch: building $from failed"
    return 1
  fi
}

# The rewrite of a file of more than 4 GiB: a GeoSet banner at the start and
# a Texture banner past the 4 GiB mark, each with the lines that follow it,
# and between them a line of NUL bytes, a hole of the sparse file.
large_file() {
  local -a program=("$@")
  local tmp=/dev/shm
  [ -d "$tmp" ] && [ -w "$tmp" ] || tmp=${TMPDIR:-/tmp}
  local dir
  dir=$(mktemp -d "$tmp/scenetrim-large-XXXXXX")
  local head='old header\n#---------------------- GeoSet 1\n' tail='\n#---------------------- Texture\n'
  local head_out='0xdb0ace00 21   # header\n#---------------------- GeoSet 1\n' tail_out=$tail
  local i
  for i in $(seq 20); do
    head+="g$i\n"
    tail+="t$i\n"
    [ "$i" -eq 18 ] || head_out+="g$i\n"
    [ "$i" -eq 19 ] || tail_out+="t$i\n"
  done
  printf %b "$head" >"$dir/in"
  printf %b "$head_out" >"$dir/expected"
  local hole_end=$(((1 << 32) + 100))
  truncate -s "$hole_end" "$dir/in"
  truncate -s $((hole_end - $(printf %b "$head" | wc -c) + $(printf %b "$head_out" | wc -c))) "$dir/expected"
  printf %b "$tail" >>"$dir/in"
  printf %b "$tail_out" >>"$dir/expected"
  local same=yes
  { "${program[@]}" "$dir/in" /dev/stdout 2>"$dir/report" || echo "$?" >"$dir/status"; } |
    cmp - "$dir/expected" || same=no
  local failed=0
  if [ "$same" = no ] || [ -e "$dir/status" ]; then
    echo "a file of $(stat -c %s "$dir/in") bytes: output as expected: $same;" \
      "the program's status: $(cat "$dir/status" 2>/dev/null || echo 0); its report:"
    cat "$dir/report"
    failed=1
  fi
  rm -rf "$dir"
  return "$failed"
}

# Runs the programs built for $1 in $2, each under qemu and all at once, one
# line if all pass; else each failure's output.
run_programs() {
  local arch=$1 built=$2 failed=0 start=$EPOCHREALTIME
  # As in cmake/debian-cross.cmake: the sysroot's libraries, never this
  # machine's own 32-bit ones that its loader cache lists.
  # At a lower priority, so that the runs take only the processors that the
  # next architecture's build leaves idle.
  local -a qemu=(nice -n 10 "qemu-${qemu_cpus[$arch]}" -L "/usr/${triplets[$arch]}" -E "LD_LIBRARY_PATH=/usr/${triplets[$arch]}/lib")
  local -a checks=("${units[@]}" scenetrim_fuzz_corpus scene_rewrite_fuzz_corpus batch_inputs_fuzz_corpus example)
  [ "$arch" != i386 ] || checks+=(large_file)
  # qemu-user reads /proc/self/mem at the host's addresses, and a 32-bit
  # guest's memory lies at an offset from those: the failing reader that
  # this test makes of it reads other bytes there. Its write failures are
  # still tried on the 64-bit targets.
  local -a excluded=()
  [ "$arch" != i386 ] || excluded=(--gtest_filter=-Blocks.FailedReadAndWriteAreTold)
  local check
  local -A running=()
  for check in "${checks[@]}"; do
    case $check in
      *_test) "${qemu[@]}" "$built/tests/$check" --gtest_brief=1 "${excluded[@]}" ;;
      batch_inputs_fuzz_corpus) "${qemu[@]}" "$built/fuzz/$check" "$source/fuzz/batch_corpus" ;;
      *_corpus) "${qemu[@]}" "$built/fuzz/$check" "$source/fuzz/corpus" ;;
      example) "${qemu[@]}" "$built/scenetrim" "$source/examples/scene.txt" /dev/stdout |
        cmp - "$source/examples/scene.out.txt" ;;
      large_file) large_file "${qemu[@]}" "$built/scenetrim" ;;
    esac >"$built/$check.log" 2>&1 &
    running[$check]=$!
  done
  for check in "${checks[@]}"; do
    wait "${running[$check]}" || {
      cat "$built/$check.log"
      echo "$arch: $check failed"
      failed=1
    }
  done
  [ "$failed" -eq 0 ] || return 1
  awk -v a="$arch" -v n="${#checks[@]}" -v s="$start" -v e="$EPOCHREALTIME" \
    'BEGIN { printf "%s: %d checks passed under qemu in %.1f s\n", a, n, e - s }'
}

# Builds and installs GoogleTest for $1 in $2.
build_googletest() {
  local arch=$1 work=$2
  mkdir -p "$work"
  # GoogleTest's own build is no concern of this project's warnings.
  CXXFLAGS='' build /usr/src/googletest "$work/googletest" "$arch" "" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$work/gtest" &&
    cmake --install "$work/googletest" >>"$work/googletest.log"
}

# Builds the project for $1 in $2, with the GoogleTest built there.
build_project() {
  local arch=$1 work=$2
  build "$source" "$work/build" "$arch" \
    "scenetrim ${units[*]} scenetrim_fuzz_corpus scene_rewrite_fuzz_corpus batch_inputs_fuzz_corpus" \
    -DBUILD_TESTING=ON -DSCENETRIM_FUZZ_CORPUS=ON -DGTest_DIR="$work/gtest/lib/cmake/GTest"
}

# GoogleTest first for every architecture at once: its library is one large
# source file, whose compile alone would leave a processor idle. Then the
# project for each in turn; each architecture's programs run all at once, at
# a lower priority, while the next one builds. A failed build stops the
# builds, but the runs already started finish.
pids=()
failed=0
for arch in "$@"; do
  build_googletest "$arch" "$source/build-cross/$arch" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
[ "$failed" -eq 0 ] || exit 1
pids=()
for arch in "$@"; do
  work=$source/build-cross/$arch
  build_project "$arch" "$work" || { failed=1; break; }
  run_programs "$arch" "$work/build" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit "$failed"
