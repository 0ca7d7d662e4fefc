#!/usr/bin/env bash
# Installs the Debian packages that a task needs and that are missing.
#
#   ./setup.sh              lists the lists below and what each holds
#   ./setup.sh build        a C++ compiler, CMake and make: enough to build,
#                           run and install the program
#   ./setup.sh test         what every test needs, besides the build list
#   ./setup.sh package      what building the Debian package needs (cpack
#                           reads the program's dependencies with dpkg-dev's
#                           tools and needs file to find the binaries)
#   ./setup.sh check        what CI's further checks need: clang and its
#                           sanitizer runtime, the linters, Google Benchmark,
#                           debootstrap for the fresh-system check and
#                           lintian for the package
#   ./setup.sh bench        what bench/bench.sh needs
#   ./setup.sh cross        what tests/cross_arch.sh needs: Debian's cross
#                           compilers for arm64, s390x and i386 (with their
#                           libraries), qemu-user to run what they build,
#                           and GoogleTest's sources, built for each of them
#
# Several lists may be named at once. Runs apt-get as root, through sudo
# otherwise, and only when something is missing. Prints one line a list;
# apt's output is kept in a log that is shown only when a step fails.
set -euo pipefail

declare -A lists=(
  [build]="cmake make g++"
  [test]="libgtest-dev groff-base mandoc dpkg-dev file strace parallel openssh-server openssh-client rsync iproute2"
  [package]="dpkg-dev file"
  [check]="clang libclang-rt-dev clang-format clang-tidy cppcheck libbenchmark-dev debootstrap lintian"
  [bench]="libbenchmark-dev gcc libc6-dev time"
  [cross]="g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu qemu-user googletest"
)
names=(build test package check bench cross)

if [ $# -eq 0 ]; then
  echo "usage: $0 LIST ...   installs the Debian packages of each LIST that are missing"
  for list in "${names[@]}"; do
    printf '  %-8s %s\n' "$list" "${lists[$list]}"
  done
  echo "Every list but build includes the build list."
  exit 0
fi
# Every task builds the program too.
chosen=(build)
for list in "$@"; do
  [ -n "${lists[$list]+set}" ] || { echo "$0: no list named '$list' (${names[*]})" >&2; exit 2; }
  [ "$list" = build ] || chosen+=("$list")
done

installed() {
  [ "$(dpkg-query -W -f '${Status}' "$1" 2>/dev/null)" = 'install ok installed' ]
}
wanted=()
for list in "${chosen[@]}"; do
  read -ra more <<<"${lists[$list]}"
  wanted+=("${more[@]}")
done
missing=()
for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  installed "$package" || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "$0: installing ${missing[*]} needs root, and there is no sudo" >&2; exit 1; }
    as_root=(sudo)
  fi
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  # Without a pseudo-terminal (a chroot with no /dev/pts) apt cannot keep
  # dpkg's terminal log and says so as an error; it needs none here.
  if ! { "${as_root[@]}" apt-get update -qq &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o Dpkg::Use-Pty=0 "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "$0: could not install ${missing[*]}" >&2
    exit 1
  fi
fi

# One line a list: which of its packages were installed now, which were there.
for list in "${chosen[@]}"; do
  added=() present=()
  read -ra packages <<<"${lists[$list]}"
  for package in "${packages[@]}"; do
    if [[ " ${missing[*]} " == *" $package "* ]]; then added+=("$package"); else present+=("$package"); fi
  done
  line="$0 $list:"
  [ "${#added[@]}" -eq 0 ] || line+=" installed ${added[*]};"
  [ "${#present[@]}" -eq 0 ] || line+=" already there: ${present[*]}"
  echo "${line%;}"
done
