#!/usr/bin/env bash
# Runs the README's two top commands exactly as the README prints them, each
# in a fresh clone of this repository inside its own new minimal Debian
# system (debootstrap --variant=minbase): the check that they install
# everything they need themselves. The commands are the sh blocks marked
# <!-- ci: build --> and <!-- ci: tests -->. After the build command, in its
# system, it follows the blocks marked <!-- ci: fresh-debian --> (the Install
# section: into ~/.local and out again, then the package in and out again),
# and checks that the installed package rewrites the example and that
# nothing is left at the end.
#
# It does so as root in a chroot, and as a normal user with sudo (sudo
# installed and a NOPASSWD rule made by this script) from a fresh clone in
# the user's home, with a pseudo-terminal file system mounted as on any
# running system. A block marked <!-- ci: fresh-debian root --> runs only as
# root, one marked <!-- ci: fresh-debian user --> only as the user. The
# user's test run must be green, with the tests that need root skipped, each
# saying why. After each test command it checks that the set-up left no ssh
# server package, no enabled ssh service and no host key behind, and that
# the system starts at boot what it started before the command: the same
# links and link folders under /etc/systemd/system, the same init scripts.
# Root's two systems and the user's two are followed side by side.
#
#   tests/fresh_debian.sh [RELEASE [WHO]]   (default bookworm; WHO is root,
#                                            user or both, the default)
#   tests/fresh_debian.sh --base DIR [RELEASE]
#
# The second form only makes the new minimal system, in DIR (which must not
# exist yet), for a later run to start from: with FRESH_DEBIAN_BASE=DIR the
# first form copies that one for each of its systems instead of making its
# own. CI makes it while an earlier step leaves a processor idle.
#
# Needs root, debootstrap and git, and a Debian mirror: the first one named
# in this machine's apt sources. It clones the committed HEAD and follows its
# README, so commit first. Prints one line a command; on a failure, the
# command's output. With FRESH_DEBIAN_LOGS=DIR it keeps each command's output
# there too, as WHO-N.log (N counts the commands).
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
base_only=
if [ "${1:-}" = --base ]; then
  [ -n "${2:-}" ] || { echo "fresh_debian.sh: --base needs a folder"; exit 2; }
  base_only=$2
  shift 2
fi
release=${1:-bookworm}
who=${2:-both}
case $who in
  root) people=(root) ;;
  user) people=(user) ;;
  both) people=(root user) ;;
  *) echo "fresh_debian.sh: WHO is root, user or both, not '$who'"; exit 2 ;;
esac
user=reader  # the normal user's account

mirror=$(grep -hoE '(^deb |^URIs:) *https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/* \
  2>/dev/null | grep -oE 'https?://[^ ]*' | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
if [ -n "$base_only" ]; then
  [ ! -e "$base_only" ] || { echo "fresh_debian.sh: $base_only is there already"; exit 2; }
  exec debootstrap --variant=minbase "$release" "$base_only" "$mirror"
fi

work=$(mktemp -d /tmp/scenetrim-debian-XXXXXX)
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  for root in "$work"/*-[12]; do
    mountpoint -q "$root" && umount -R "$root"
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# The committed README's and CONTRIBUTING.md's sh blocks marked by one of the
# markers named (<!-- ci: NAME -->), one block a record, separated by NUL
# bytes.
readme_blocks() {
  local markers
  markers=$(printf '<!-- ci: %s -->\n' "$@")
  { git -C "$source" show HEAD:README.md && git -C "$source" show HEAD:CONTRIBUTING.md; } | awk -v markers="$markers" '
    BEGIN { count = split(markers, list, "\n"); for (i = 1; i <= count; i++) wanted[list[i]] = 1 }
    $0 in wanted { marked = 1; next }
    /^```sh$/ { inside = marked; marked = 0; block = ""; next }
    inside && /^```$/ { printf "%s%c", block, 0; inside = 0; next }
    inside { block = block $0 "\n"; next }
    { marked = 0 }'
}
mapfile -d '' -t build < <(readme_blocks build)
mapfile -d '' -t tests < <(readme_blocks tests)
# shellcheck disable=SC2015 # a failure unless both hold
[ "${#build[@]}" -eq 1 ] && [ "${#tests[@]}" -eq 1 ] ||
  { echo "fresh_debian.sh: the README needs one build command and one test command"; exit 1; }
# What the Install section promises: once the package is installed, its
# program is on the PATH and rewrites the example, and its manual page is
# there; at the end nothing of either install is left.
installed_check='scenetrim examples/scene.txt /tmp/scene.out.txt && cmp examples/scene.out.txt /tmp/scene.out.txt &&
  [ -f /usr/share/man/man1/scenetrim.1.gz ]'
# shellcheck disable=SC2016 # expanded by the new system's shell
removed_check='! command -v scenetrim && [ ! -e "$HOME/.local/bin/scenetrim" ] &&
  [ ! -e "$HOME/.local/share/man/man1/scenetrim.1" ] && [ ! -e /usr/share/man/man1/scenetrim.1.gz ] &&
  ! dpkg-query -W -f "\${Status}\n" scenetrim 2>/dev/null | grep -q "^install ok"'
# What the test set-up must not leave behind: an ssh server package, an
# enabled ssh service, host keys, the server's account or its folder.
# shellcheck disable=SC2016 # expanded by the new system's shell
untouched_check='! dpkg-query -W -f "\${Status}\n" openssh-server 2>/dev/null | grep -q "^install ok" &&
  ! ls /etc/systemd/system/*.wants 2>/dev/null | grep -i ssh && ! ls /etc/ssh/ssh_host_* 2>/dev/null &&
  ! getent passwd sshd && [ ! -e /run/sshd ]'
# The tests that need root or a mount namespace were skipped, each with its
# reason in ctest's log (tests/lib.sh's one form).
# shellcheck disable=SC2016 # expanded by the new system's shell
skipped_check='log=build/Testing/Temporary/LastTest.log &&
  grep -q "ssh_hosts_test.sh: skipped: needs root" "$log" && grep -q "power_cut_test.sh: skipped: needs root" "$log" &&
  grep -q "batch_test.sh: skipped: needs a mount namespace" "$log" &&
  grep -q "batch_mounts_test.sh: skipped: needs a mount namespace" "$log"'

# Runs $3 in the system $2 as $1 (root or user), from the top of its clone,
# in a shell of its own as a reader's terminal would, and prints one line
# for it ($4).
run_in() {
  local as=$1 root=$2 command=$3 what=$4 start=$EPOCHREALTIME
  local -a shell=(/usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin)
  [ "$as" = root ] || shell=(runuser -u "$user" -- /usr/bin/env -i HOME="/home/$user" USER="$user" LOGNAME="$user"
    PATH=/usr/local/bin:/usr/bin:/bin)
  local status=0
  chroot "$root" "${shell[@]}" bash -ec "cd ~/scenetrim && $command" >"$work/$as-command.log" 2>&1 || status=$?
  if [ -n "${FRESH_DEBIAN_LOGS:-}" ]; then
    commands=$((commands + 1))
    { echo "+ $command" && cat "$work/$as-command.log"; } >"$FRESH_DEBIAN_LOGS/$as-$commands.log"
  fi
  if [ "$status" -ne 0 ]; then
    cat "$work/$as-command.log"
    echo "fresh_debian.sh: $what failed on a fresh Debian $release, as $as:"
    echo "$command"
    exit 1
  fi
  awk -v w="$what" -v r="$release" -v u="$as" -v a="$start" -v b="$EPOCHREALTIME" \
    'BEGIN { printf "%s on a fresh Debian %s, as %s: passed in %.0f s\n", w, r, u, b - a }'
  # A test run's summary, and the tests it skipped.
  sed -nE 's/^([0-9]+% tests passed.*)/  \1/p; s/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/  skipped: \1/p' "$work/$as-command.log"
}

# The units that the system $1 starts at boot: every link and folder under
# its /etc/systemd/system, with what each link points to, and its init
# scripts' start links.
enabled_units() {
  (cd "$1" && { find etc/systemd/system -mindepth 1 -printf '%p -> %l\n' 2>/dev/null || true
    find etc/rc?.d -name 'S*' 2>/dev/null || true; } | sort)
}

# Follows the README as $1 (root or user): in one fresh system the build
# command and the Install section, in another the test command.
follow_readme() {
  local as=$1 number root home index before after
  local commands=0
  mapfile -d '' -t install < <(readme_blocks fresh-debian "fresh-debian $as")
  [ "${#install[@]}" -gt 0 ] || { echo "fresh_debian.sh: the README has no Install commands"; exit 1; }
  for number in 1 2; do
    root=$work/$as-$number
    cp -a "$base" "$root"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # The root a mount point of its own, so that the tests' mount namespaces
    # can make their mounts private; /sys for the tests' failing file; the
    # machine's /dev, as a booted system has it, for the power-cut test's
    # FUSE and loop devices (bound alone: the chroot gets its own /dev/pts).
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --bind /dev "$root/dev"
    # Private, so that a mount below it never reaches the machine's /dev.
    mount --make-private "$root/dev"
    # A running system's pseudo-terminals, for the tests that run the
    # program on a terminal.
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    home=$root/root
    if [ "$as" = user ]; then
      # A running system's name in /etc/hosts (as the installer writes it, so
      # that sudo finds it), and an account with sudo.
      printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
      start=$EPOCHREALTIME
      chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -ec "
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o Dpkg::Use-Pty=0 sudo
        useradd -m -s /bin/bash $user
        echo '$user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user && chmod 440 /etc/sudoers.d/$user" \
        >"$work/sudo-$number.log" 2>&1 || { cat "$work/sudo-$number.log"; echo "fresh_debian.sh: could not make the user"; exit 1; }
      awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "sudo and the user made in %.0f s\n", b - a }'
      home=$root/home/$user
    fi
    git clone --quiet "$source" "$home/scenetrim"
    [ "$as" = root ] || chroot "$root" chown -R "$user:" "/home/$user/scenetrim"
    if [ "$number" = 1 ]; then
      run_in "$as" "$root" "${build[0]}" "the README's build command"
      for index in "${!install[@]}"; do
        run_in "$as" "$root" "${install[index]}" "Install command $((index + 1)) after it"
        [[ ${install[index]} != *"dpkg -i "* ]] || run_in "$as" "$root" "$installed_check" "the check of the package"
      done
      run_in "$as" "$root" "$removed_check" "the check that nothing is left"
    else
      before=$(enabled_units "$root")
      run_in "$as" "$root" "${tests[0]}" "the README's test command"
      run_in "$as" "$root" "$untouched_check" "the check that the set-up left no ssh server"
      # Whatever the packages that the set-up installs would start at boot
      # is left off: no unit enabled or disabled, no link folder made.
      after=$(enabled_units "$root")
      if [ "$before" != "$after" ]; then
        echo "fresh_debian.sh: the test command changed what a fresh Debian $release starts at boot, as $as" \
          "(< before, > after):"
        diff <(echo "$before") <(echo "$after") | grep '^[<>]'
        exit 1
      fi
      echo "the check that the units enabled at boot are as before on a fresh Debian $release, as $as: passed"
      [ "$as" = root ] || run_in "$as" "$root" "$skipped_check" "the check of the skipped tests' reasons"
    fi
    umount -R "$root"
  done
}

[ -z "${FRESH_DEBIAN_LOGS:-}" ] || mkdir -p "$FRESH_DEBIAN_LOGS"
base=${FRESH_DEBIAN_BASE:-$work/base}
[ -n "${FRESH_DEBIAN_BASE:-}" ] ||
  debootstrap --variant=minbase "$release" "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { cat "$work/debootstrap.log"; exit 1; }
# Root's systems and the user's are followed side by side, each in a fresh
# system of its own as before: the one's downloads and installs wait on the
# network and the disk while the other compiles. Each one's lines are
# printed when it ends, root's first.
declare -A following=()
for as in "${people[@]}"; do
  follow_readme "$as" >"$work/$as.out" 2>&1 &
  following[$as]=$!
done
failed=0
for as in "${people[@]}"; do
  wait "${following[$as]}" || failed=1
  cat "$work/$as.out"
done
exit "$failed"
