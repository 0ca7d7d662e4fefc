#!/usr/bin/env bash
# Runs the README's two top commands exactly as the README prints them, each
# in a fresh clone of this repository inside its own new minimal Debian
# system (debootstrap --variant=minbase), as root in a chroot: the check that
# they install everything they need themselves.
#
#   tests/fresh_debian.sh [RELEASE]      (default bookworm)
#
# Needs root, debootstrap and git, and a Debian mirror: the first one named
# in this machine's apt sources. It clones the committed HEAD, so commit
# first. Prints one line a command; on a failure, the command's output.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
release=${1:-bookworm}

mirror=$(grep -hoE '(^deb |^URIs:) *https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/* \
  2>/dev/null | grep -oE 'https?://[^ ]*' | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d /tmp/scenetrim-debian-XXXXXX)
cleanup() {
  for root in "$work"/[12]; do
    mountpoint -q "$root" && umount -R "$root"
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# The README's first two sh blocks are the two commands.
mapfile -t commands < <(awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source/README.md" | head -2)
[ "${#commands[@]}" -eq 2 ] || { echo "fresh_debian.sh: the README does not start with two commands"; exit 1; }

debootstrap --variant=minbase "$release" "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { cat "$work/debootstrap.log"; exit 1; }
for number in 1 2; do
  root=$work/$number
  cp -a "$work/base" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The root a mount point of its own, so that the tests' mount namespaces
  # can make their mounts private; /sys for the tests' failing file.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  git clone --quiet "$source" "$root/root/scenetrim"
  start=$EPOCHREALTIME
  if ! chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/scenetrim && ${commands[number - 1]}" >"$work/command.log" 2>&1; then
    cat "$work/command.log"
    echo "fresh_debian.sh: README command $number failed on a fresh Debian $release"
    exit 1
  fi
  awk -v n="$number" -v r="$release" -v a="$start" -v b="$EPOCHREALTIME" \
    'BEGIN { printf "README command %d on a fresh Debian %s: passed in %.0f s\n", n, r, b - a }'
  umount -R "$root"
done
