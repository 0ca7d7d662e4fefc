#!/usr/bin/env bash
# Installs the Debian packages that a task needs and that are missing.
#
#   ./setup.sh build        a C++ compiler, CMake and make: enough to build,
#                           run and install the program
#   ./setup.sh test         what every test needs, besides the build list
#   ./setup.sh check        what CI's further checks need: clang and its
#                           sanitizer runtime, the linters, Google Benchmark,
#                           debootstrap for the fresh-system check and
#                           lintian for the package
#   ./setup.sh bench        what bench/run.sh needs
#
# Several lists may be named at once. Runs apt-get as root, through sudo
# otherwise, and only when something is missing. SETUP_QUIET=1 keeps apt's
# output in a log that is shown only when it fails.
set -euo pipefail

declare -A lists=(
  [build]="cmake make g++"
  [test]="libgtest-dev groff-base mandoc dpkg-dev file strace parallel openssh-server openssh-client rsync iproute2"
  [check]="clang libclang-rt-dev clang-format clang-tidy cppcheck libbenchmark-dev debootstrap lintian"
  [bench]="libbenchmark-dev mawk time"
)

if [ $# -eq 0 ]; then
  echo "usage: $0 build|test|check|bench ..." >&2
  exit 2
fi
# Every task builds the program too.
read -ra wanted <<<"${lists[build]}"
for list in "$@"; do
  [ -n "${lists[$list]+set}" ] || { echo "$0: no list named '$list' (build, test, check, bench)" >&2; exit 2; }
  read -ra more <<<"${lists[$list]}"
  wanted+=("${more[@]}")
done

missing=()
for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  [ "$(dpkg-query -W -f '${Status}' "$package" 2>/dev/null)" = 'install ok installed' ] || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "$0: installing ${missing[*]} needs root, and there is no sudo" >&2; exit 1; }
  as_root=(sudo)
fi
install() {
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
if [ "${SETUP_QUIET:-0}" = 1 ]; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  install >"$log" 2>&1 || { cat "$log" >&2; echo "$0: could not install ${missing[*]}" >&2; exit 1; }
else
  echo "$0: installing ${missing[*]}"
  install
fi
