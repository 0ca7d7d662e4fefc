#!/usr/bin/env bash
# Runs the README's two top commands exactly as the README prints them, each
# in a fresh clone of this repository inside its own new minimal Debian
# system (debootstrap --variant=minbase), as root in a chroot: the check that
# they install everything they need themselves. The commands are the sh
# blocks marked <!-- ci: build --> and <!-- ci: tests -->. After the build
# command, in its system, it follows the blocks marked <!-- ci: fresh-debian -->
# (the Install section: into ~/.local and out again, then the package), and
# then checks that the prefix install left nothing behind and that the
# installed package rewrites the example.
#
#   tests/fresh_debian.sh [RELEASE]      (default bookworm)
#
# Needs root, debootstrap and git, and a Debian mirror: the first one named
# in this machine's apt sources. It clones the committed HEAD and follows its
# README, so commit first. Prints one line a command; on a failure, the
# command's output.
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

# The committed README's sh blocks marked with step $1, one block a record,
# separated by NUL bytes.
readme_blocks() {
  git -C "$source" show HEAD:README.md | awk -v marker="<!-- ci: $1 -->" '
    $0 == marker { marked = 1; next }
    /^```sh$/ { inside = marked; marked = 0; block = ""; next }
    inside && /^```$/ { printf "%s%c", block, 0; inside = 0; next }
    inside { block = block $0 "\n"; next }
    { marked = 0 }'
}
mapfile -d '' -t build < <(readme_blocks build)
mapfile -d '' -t tests < <(readme_blocks tests)
mapfile -d '' -t install < <(readme_blocks fresh-debian)
[ "${#build[@]}" -eq 1 ] && [ "${#tests[@]}" -eq 1 ] && [ "${#install[@]}" -gt 0 ] ||
  { echo "fresh_debian.sh: the README needs one build command, one test command and the Install commands"; exit 1; }
# What the Install section promises: the prefix install is gone again, and
# the package's program is on the PATH and rewrites the example.
installed_check='[ ! -e "$HOME/.local/bin/scenetrim" ] && [ ! -e "$HOME/.local/share/man/man1/scenetrim.1" ] &&
  scenetrim examples/scene.txt /tmp/scene.out.txt && cmp examples/scene.out.txt /tmp/scene.out.txt'

debootstrap --variant=minbase "$release" "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { cat "$work/debootstrap.log"; exit 1; }
# Runs $2 as root in the system $1, from the top of its clone, in a shell of
# its own as a reader's terminal would, and prints one line for it ($3).
run_in() {
  local root=$1 command=$2 what=$3 start=$EPOCHREALTIME
  if ! chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    bash -ec "cd /root/scenetrim && $command" >"$work/command.log" 2>&1; then
    cat "$work/command.log"
    echo "fresh_debian.sh: $what failed on a fresh Debian $release:"
    echo "$command"
    exit 1
  fi
  awk -v w="$what" -v r="$release" -v a="$start" -v b="$EPOCHREALTIME" \
    'BEGIN { printf "%s on a fresh Debian %s: passed in %.0f s\n", w, r, b - a }'
}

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
  if [ "$number" = 1 ]; then
    run_in "$root" "${build[0]}" "the README's build command"
    for index in "${!install[@]}"; do
      run_in "$root" "${install[index]}" "Install command $((index + 1)) after it"
    done
    run_in "$root" "$installed_check" "the check of what Install left"
  else
    run_in "$root" "${tests[0]}" "the README's test command"
  fi
  umount -R "$root"
done
