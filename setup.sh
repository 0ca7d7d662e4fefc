#!/usr/bin/env bash
# Installs the Debian packages that a task needs and that are missing.
#
#   ./setup.sh              lists the lists below and what each holds
#   ./setup.sh build        a C++ compiler, CMake and make: enough to build,
#                           run and install the program
#   ./setup.sh test         what every test needs, besides the build list;
#                           and Debian's ssh server for the ssh hosts test,
#                           unpacked into build-tools/openssh-server of the
#                           checkout, not installed (no service, no host key,
#                           no account), with the libraries it needs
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
#   ./setup.sh unit         GoogleTest besides the build list: enough for
#                           the unit tests alone (ctest -L unit)
#
# Several lists may be named at once. It says what it will install and why
# before it runs apt-get: as root, or as `sudo apt-get` otherwise, and only
# when something is missing. It asks for nothing itself: sudo alone decides
# whether to ask for a password, so a NOPASSWD rule, with or without a
# terminal, is enough. It installs the packages as apt-get leaves them and
# changes nothing else on the machine; what it downloads or unpacks for
# itself stays in the checkout or in a temporary folder it removes. While
# apt runs it prints a line for each phase and a dot every two seconds;
# apt's own output is kept in a log that is shown only when a phase fails.
# At the end, one line a list.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)

declare -A lists=(
  [build]="cmake make g++"
  [test]="libgtest-dev groff-base mandoc dpkg-dev file strace parallel openssh-client rsync iproute2 e2fsprogs mount acl attr"
  [package]="dpkg-dev file"
  [check]="clang libclang-rt-dev clang-format clang-tidy cppcheck shellcheck libbenchmark-dev debootstrap lintian"
  [bench]="libbenchmark-dev gcc libc6-dev time"
  [cross]="g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu qemu-user googletest"
  [unit]="libgtest-dev"
)
declare -A reasons=(
  [build]="to build, run and install the program"
  [test]="for the tests: GoogleTest, the manual page's renderers, the package's tools, and what the pipeline, batch, power-cut and ssh hosts tests run"
  [package]="to build the Debian package"
  [check]="for CI's further checks: clang, the linters, Google Benchmark, debootstrap and lintian"
  [bench]="for the benchmark: Google Benchmark, a C compiler, the static C library and GNU time"
  [cross]="for the cross-architecture check: cross compilers for arm64, s390x and i386, qemu-user and GoogleTest's sources"
  [unit]="for the unit tests alone: GoogleTest"
)
names=(build test package check bench cross unit)

if [ $# -eq 0 ]; then
  echo "usage: $0 LIST ...   installs the Debian packages of each LIST that are missing"
  for list in "${names[@]}"; do
    printf '  %-8s %s\n' "$list" "${lists[$list]}"
  done
  echo "Every list but build includes the build list. The test list also unpacks, without installing,"
  echo "openssh-server into build-tools/ for the ssh hosts test, and installs the libraries it needs."
  exit 0
fi
# Every task builds the program too.
chosen=(build)
for list in "$@"; do
  [ -n "${lists[$list]+set}" ] || { echo "$0: no list named '$list' (${names[*]})" >&2; exit 2; }
  [ "$list" = build ] || [[ " ${chosen[*]} " == *" $list "* ]] || chosen+=("$list")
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
# The ssh hosts test's server: unpacked from Debian's package, never
# installed, since installing it enables a service that listens from then on.
server=$top/build-tools/openssh-server
fetch_server=no
if [[ " ${chosen[*]} " == *" test "* ]] && [ ! -x "$server/usr/sbin/sshd" ]; then
  fetch_server=yes
fi
[ "${#missing[@]}" -gt 0 ] || [ "$fetch_server" = yes ] || {
  for list in "${chosen[@]}"; do
    echo "$0 $list: already there: ${lists[$list]}"
  done
  exit 0
}

# apt-get as root, or through sudo: only apt-get ever runs as root. Through
# sudo it gets the environment that sudo gives it (a DEBIAN_FRONTEND on
# sudo's command line is refused by a rule for apt-get alone), and its input
# is /dev/null; no package of the lists asks a question at a fresh install.
if [ "$(id -u)" -eq 0 ]; then
  apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get)
  how=apt-get
else
  apt_get=(sudo apt-get)
  how="sudo apt-get (sudo may ask for your password)"
fi
# What it will do and why, before sudo may ask for a password.
if [ "${#missing[@]}" -gt 0 ]; then
  echo "$0 will install these Debian packages with $how:"
  for list in "${chosen[@]}"; do
    these=()
    for package in ${lists[$list]}; do
      [[ " ${missing[*]} " != *" $package "* ]] || these+=("$package")
    done
    [ "${#these[@]}" -eq 0 ] || echo "  ${these[*]}: ${reasons[$list]}"
  done
fi
if [ "$fetch_server" = yes ]; then
  echo "$0 will unpack Debian's openssh-server into build-tools/openssh-server for the ssh hosts test (not installed:"
  echo "  no service, no host key), and install the libraries its sshd needs that are missing"
fi

log=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$log" "$work"' EXIT
# phase MESSAGE COMMAND...: runs COMMAND with its output in the log, after a
# line that says what it does, and a dot every two seconds until it ends.
# The first command through sudo runs in the foreground instead, on a line
# of its own: sudo may ask for the password on the terminal there, and
# dots would fall into its prompt. sudo then remembers it for the later
# ones, for as long as its rules say (15 minutes by default).
sudo_ran=no
phase() {
  local message=$1 start=$SECONDS pid status=0 tick
  shift
  if [ "$1" = sudo ] && [ "$sudo_ran" = no ]; then
    sudo_ran=yes
    echo "$0: $message"
    "$@" >>"$log" 2>&1 </dev/null || status=$?
    printf '%s: %s' "$0" "${message%%:*}"
  else
    printf '%s: %s' "$0" "$message"
    "$@" >>"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      for ((tick = 0; tick < 20; tick++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && printf .
    done
    wait "$pid" || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo " failed:"
    cat "$log" >&2
    return "$status"
  fi
  echo " done in $((SECONDS - start)) s"
  : >"$log"
}
# cannot WHAT: stops after a failed apt-get, saying what root could run
# instead when sudo was refused.
cannot() {
  echo "$0: could not $1" >&2
  [ "${apt_get[0]}" != sudo ] ||
    echo "$0: as root, run: apt-get update${missing[0]+ && apt-get install --no-install-recommends ${missing[*]}}" >&2
  exit 1
}
# Without a pseudo-terminal (a chroot with no /dev/pts) apt cannot keep
# dpkg's terminal log and says so as an error; it needs none here.
update() {
  [ "${apt_get[0]}" != sudo ] || command -v sudo >/dev/null || cannot "run apt-get as root: there is no sudo"
  phase "apt-get update: reading Debian's lists of packages" "${apt_get[@]}" update -qq ||
    cannot "read Debian's lists of packages"
  updated=yes
}
updated=no
[ "${#missing[@]}" -eq 0 ] || update

# unmet_libraries: the libraries that the unpacked package depends on and
# that are not installed at the version it asks for, one a line.
unmet_libraries() {
  local depends name op version have
  depends=$(dpkg-deb -f "$work"/openssh-server_*.deb Depends)
  tr ',' '\n' <<<"$depends" | sed -E 's/\|.*//; s/^ *([^ (]+) *(\(([<>=]+) *([^)]+)\))?.*/\1 \3 \4/' |
    while read -r name op version; do
      [[ $name == lib* ]] || continue
      name=${name%%:*}
      if ! installed "$name"; then
        echo "$name"
        continue
      fi
      [ -n "$op" ] || continue
      have=$(dpkg-query -W -f '${Version}' "$name")
      case $op in '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; *) op=eq ;; esac
      dpkg --compare-versions "$have" "$op" "$version" || echo "$name"
    done
}
if [ "$fetch_server" = yes ]; then
  chmod 755 "$work"  # apt's download account writes there as well
  download() { (cd "$work" && apt-get download openssh-server); }
  if ! phase "apt-get download openssh-server" download; then
    [ "$updated" = no ] || exit 1
    update
    phase "apt-get download openssh-server, again" download
  fi
  phase "unpacking it into build-tools/openssh-server" dpkg-deb -x "$work"/openssh-server_*.deb "$work/root"
  mkdir -p "$top/build-tools"
  rm -rf "$server"
  mv "$work/root" "$server"
  mapfile -t libraries < <(unmet_libraries)
  if [ "${#libraries[@]}" -gt 0 ]; then
    echo "$0 will install ${libraries[*]} as well: libraries that openssh-server's sshd needs"
    missing+=("${libraries[@]}")
    [ "$updated" = yes ] || update
  fi
fi

# The packages, as apt-get leaves them: whatever they set up at boot stays
# theirs to decide.
if [ "${#missing[@]}" -gt 0 ]; then
  phase "apt-get install of ${#missing[@]} packages" \
    "${apt_get[@]}" install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" ||
    cannot "install ${missing[*]}"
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
if [ "$fetch_server" = yes ]; then
  echo "$0 test: unpacked openssh-server into build-tools/openssh-server${libraries[0]:+; installed ${libraries[*]}}"
fi
