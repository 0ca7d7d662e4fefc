#!/usr/bin/env bash
# Runs the README's two top commands exactly as the README prints them, each
# in a fresh clone of this repository inside its own new minimal Debian
# system (debootstrap --variant=minbase): the check that they install
# everything they need themselves. The commands are the sh blocks marked
# <!-- ci: build --> and <!-- ci: tests -->. After the build command, in its
# system, it follows the blocks marked <!-- ci: fresh-debian --> (the Install
# section: into ~/.local, the package in and out again, ~/.local emptied
# again; as root, then the unit tests' quick run), and checks that the
# installed package rewrites the example and that nothing is left at the end.
#
# It does so for four people, each in a chroot with the pseudo-terminal file
# system mounted as on any running system:
#   root      root
#   password  a user in group sudo, with a password, who runs each command
#             on a terminal (script(1)) and types the password once when sudo
#             asks, never a second time in one command
#   nopasswd  a user in group sudo with a NOPASSWD rule for everything in
#             /etc/sudoers.d, as on cloud images and CI runners, with no
#             terminal at all
#   nosudo    a user without sudo (none installed), on a system where root
#             has run ./setup.sh test before: both commands from fresh clones
#             in one system, since nothing is left to install
# A block marked <!-- ci: fresh-debian root --> runs only as root, one marked
# <!-- ci: fresh-debian sudo --> only as the users with sudo. A user's test
# run must be green, with the tests that need root skipped, each saying why.
#
# Around the commands it compares the system before and after: the
# commands may change it only through the packages that the set-up installs.
# Every entry under /etc that is new or changed must be a file of one of
# those packages, or what their own scripts made: a file that a maintainer
# script of theirs names or that ucf keeps for them, an init script's links
# as its header asks (update-rc.d defaults), a unit's links as
# deb-systemd-helper recorded them, an alternative's link, the dynamic
# linker's cache; nothing under /etc may go. An account may only be added,
# and only one that such a package's maintainer script names. And what the
# packages set up at boot stays as they set it: each new init script has the
# links its header asks for, each unit that deb-systemd-helper enabled has
# its link. After each test command it also checks that the set-up left no
# ssh server package, no enabled ssh service and no host key behind.
#
#   tests/fresh_debian.sh [RELEASE [WHO]]   (default bookworm; WHO is one of
#                                            the four above, or all, the
#                                            default)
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
who=${2:-all}
case $who in
  all) people=(root password nopasswd nosudo) ;;
  root | password | nopasswd | nosudo) people=("$who") ;;
  *) echo "fresh_debian.sh: WHO is root, password, nopasswd, nosudo or all, not '$who'"; exit 2 ;;
esac
user=reader              # every normal user's account
password='a reader types' # the password user's password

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
  local root
  for root in "$work"/*-[12]; do
    ! mountpoint -q "$root" || umount -R "$root"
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

# Runs $3 in the system $2 as $1 (one of the four), from the top of its
# clone, in a shell of its own as a reader's terminal would, and prints one
# line for it ($4). Without a terminal, in a session of its own, with
# nothing on standard input; the password user on a terminal of its own,
# where the password is typed when sudo first asks, and a second question
# fails the command.
run_in() {
  local as=$1 root=$2 command=$3 what=$4 start=$EPOCHREALTIME status=0
  local log=$work/$as-command.log
  local -a shell=(/usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin)
  [ "$as" = root ] || shell=(runuser -u "$user" -- /usr/bin/env -i HOME="/home/$user" USER="$user" LOGNAME="$user"
    PATH=/usr/local/bin:/usr/bin:/bin)
  if [ "$as" = password ]; then
    # shellcheck disable=SC2016 # $COMMAND is expanded by the bash that script starts
    typist "$root" "$log" "${shell[@]}" SHELL=/bin/bash COMMAND="cd ~/scenetrim && $command" \
      script --quiet --return --flush --command 'bash -ec "$COMMAND"' /dev/null || status=$?
  else
    setsid --wait chroot "$root" "${shell[@]}" bash -ec "cd ~/scenetrim && $command" </dev/null >"$log" 2>&1 ||
      status=$?
  fi
  if [ -n "${FRESH_DEBIAN_LOGS:-}" ]; then
    commands=$((commands + 1))
    { echo "+ $command" && cat "$log"; } >"$FRESH_DEBIAN_LOGS/$as-$commands.log"
  fi
  if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "fresh_debian.sh: $what failed on a fresh Debian $release, as $as:"
    echo "$command"
    exit 1
  fi
  awk -v w="$what" -v r="$release" -v u="$as" -v a="$start" -v b="$EPOCHREALTIME" \
    'BEGIN { printf "%s on a fresh Debian %s, as %s: passed in %.0f s\n", w, r, u, b - a }'
  # A test run's summary, and the tests it skipped.
  tr -d '\r' <"$log" | sed -nE 's/^([0-9]+% tests passed.*)/  \1/p; s/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/  skipped: \1/p'
}

# typist ROOT LOG COMMAND...: runs COMMAND in the system ROOT with what it
# writes to its terminal in LOG, and types the password once, when sudo's
# question first appears there. A second question ends it, failed; so does
# the password showing in LOG (typed where sudo did not ask for it).
typist() {
  local root=$1 log=$2 keys=$work/keys pid status=0 asked
  shift 2
  rm -f "$keys"
  mkfifo "$keys"
  setsid --wait chroot "$root" "$@" <"$keys" >"$log" 2>&1 &
  pid=$!
  exec {typed}>"$keys"
  local said=0
  while kill -0 "$pid" 2>/dev/null; do
    asked=$(grep -o "password for $user" "$log" | wc -l || true)
    if [ "$asked" -gt 1 ]; then
      kill "$pid"
      break
    fi
    if [ "$asked" -eq 1 ] && [ "$said" -eq 0 ]; then
      printf '%s\n' "$password" >&"$typed"
      said=1
    fi
    sleep 0.2
  done
  wait "$pid" || status=$?
  exec {typed}>&-
  rm -f "$keys"
  if [ "$(grep -o "password for $user" "$log" | wc -l)" -gt 1 ]; then
    echo "fresh_debian.sh: sudo asked for the password a second time" >>"$log"
    return 1
  fi
  ! grep -qF "$password" "$log" || { echo "fresh_debian.sh: the password showed on the terminal" >>"$log"; return 1; }
  return "$status"
}

# What the commands may change in the system $1 only through the packages
# they install, one line a thing, sorted, a tab between its key and the rest:
#   etc PATH        TYPE MODE UID:GID [TARGET | SHA-256]   each entry under
#                   /etc but the account files and the copies of them that
#                   the account tools keep (passwd- and the like)
#   account FILE NAME   LINE: each line of passwd, group, subuid and
#                   subgid; each name of shadow and gshadow, without the rest
#                   (dates)
#   package NAME:ARCH   VERSION: each package installed
#   enabled PATH    each link that deb-systemd-helper recorded as enabled
state() {
  (
    cd "$1"
    local -A sum=()
    local hash name rest file
    local -a accounts=(-regextype posix-extended -regex 'etc/(passwd|group|shadow|gshadow|subuid|subgid)-?' -prune -o)
    while read -r hash name; do sum[$name]=$hash; done < <(find etc "${accounts[@]}" -type f -exec sha256sum {} +)
    while IFS=$'\t' read -r name rest; do
      printf 'etc %s\t%s%s\n' "$name" "$rest" "${sum[$name]-}"
    done < <(find etc "${accounts[@]}" -printf '%p\t%y %m %U:%G %l\n')
    for file in passwd group subuid subgid; do
      [ ! -f "etc/$file" ] || sed "s/^\([^:]*\):.*/account $file \1\t&/" "etc/$file"
    done
    for file in shadow gshadow; do
      sed "s/^\([^:]*\):.*/account $file \1\t/" "etc/$file"
    done
    # shellcheck disable=SC2016 # dpkg-query's own fields, not this shell's
    chroot . dpkg-query -W -f '${db:Status-Abbrev}\t${Package}:${Architecture}\t${Version}\n' |
      sed -n 's/^ii *\t\(.*\)/package \1/p'
    find var/lib/systemd/deb-systemd-helper-enabled -mindepth 1 ! -type d ! -name '*.dsh-also' \
      -printf 'enabled etc/systemd/system/%P\t\n' 2>/dev/null || true
  ) | LC_ALL=C sort
}

# init_header ROOT NAME S|K: the run levels that the init script NAME's
# header names for its start (S) or stop (K) links.
init_header() {
  local field=Default-Start
  [ "$3" = S ] || field=Default-Stop
  sed -n "/^### BEGIN INIT INFO/,/^### END INIT INFO/s/^# *$field: *//p" "$1/etc/init.d/$2" 2>/dev/null || true
}

# named ROOT WORD: whether a maintainer script of a new package names WORD
# (an account it adds, a file it makes), or ucf, for such a package, keeps
# the file WORD.
named() {
  local package script
  for package in "${!new_package[@]}"; do
    for script in "$1/var/lib/dpkg/info/${package%:*}"{,:"${package#*:}"}.{preinst,postinst}; do
      [ -f "$script" ] && grep -qwF -- "$2" "$script" && return 0
    done
    [ -f "$1/var/lib/ucf/registry" ] && awk -v p="${package%:*}" -v f="$2" '$1 == p && $2 == f { found = 1 }
      END { exit !found }' "$1/var/lib/ucf/registry" && return 0
  done
  return 1
}

# compare ROOT BEFORE AS: compares the system ROOT with its state BEFORE, as
# the head of this file says, and prints one line a change it cannot
# explain. Fails when there is one.
compare() {
  local root=$1 before=$2 as=$3 key line path kind level name header link target found
  local -A was=() now=() new_file=() new_package=()
  while IFS=$'\t' read -r key line; do was[$key]=$line; done <<<"$before"
  while IFS=$'\t' read -r key line; do now[$key]=$line; done < <(state "$root")
  # The packages installed or changed, and every path of theirs.
  for key in "${!now[@]}"; do
    [[ $key == package\ * ]] && [ "${was[$key]-}" != "${now[$key]}" ] && new_package[${key#package }]=1
  done
  if [ "${#new_package[@]}" -gt 0 ]; then
    while IFS= read -r path; do new_file[$path]=1; done < <(chroot "$root" dpkg-query -L "${!new_package[@]}" |
      grep '^/')
  fi
  local -a unexplained=()
  for key in "${!was[@]}"; do
    [ -n "${now[$key]+there}" ] || unexplained+=("gone: $key ${was[$key]}")
  done
  for key in "${!now[@]}"; do
    [ "${was[$key]-}" != "${now[$key]}" ] || [ -z "${was[$key]+there}" ] || continue
    read -r kind path <<<"$key"
    case $kind in
      package | enabled) continue ;; # an enabled unit's link is looked at below
      account)
        [ -z "${was[$key]+there}" ] && named "$root" "${path#* }" && continue
        ;;
      etc)
        [ -z "${new_file[/$path]-}" ] || continue
        [ -n "${was[$key]+there}" ] || ! named "$root" "/$path" || continue
        case $path in
          etc/rc?.d/[SK][0-9][0-9]?*)
            # update-rc.d's links for a new init script, as its header asks.
            level=${path#etc/rc}
            level=${level%%.d/*}
            name=${path##*/}
            header=$(init_header "$root" "${name:3}" "${name:0:1}")
            [ -n "${new_file[/etc/init.d/${name:3}]-}" ] && [[ " $header " == *" $level "* ]] && continue
            ;;
          etc/systemd/system/?*)
            # deb-systemd-helper's, which it records in a tree of its own.
            link=var/lib/systemd/deb-systemd-helper-enabled/${path#etc/systemd/system/}
            target=$(readlink "$root/$path" || true)
            [ -e "$root/$link" ] && { [ -z "$target" ] || [ -n "${new_file[$target]-}" ]; } && continue
            ;;
          etc/alternatives/?*)
            # update-alternatives's, for a link that one of its records
            # names (a master's or a slave's) and a new package's file.
            target=$(readlink "$root/$path" || true)
            name=${path#etc/alternatives/}
            { [ -f "$root/var/lib/dpkg/alternatives/$name" ] ||
              grep -rqxF -- "$name" "$root/var/lib/dpkg/alternatives"; } && [ -n "${new_file[$target]-}" ] && continue
            ;;
          etc/ld.so.cache)
            # ldconfig remakes it when a package brings libraries.
            [ "${#new_package[@]}" -eq 0 ] || continue
            ;;
        esac
        ;;
    esac
    if [ -n "${was[$key]+there}" ]; then
      unexplained+=("changed: $key ${was[$key]} -> ${now[$key]}")
    else
      unexplained+=("new: $key ${now[$key]}")
    fi
  done
  # What the packages set up at boot, as they set it: each new init script
  # with the links its header asks for, each unit that deb-systemd-helper
  # enabled with its link.
  for path in "${!new_file[@]}"; do
    if [[ $path != /etc/init.d/?* ]] || [ ! -f "$root$path" ]; then continue; fi
    name=${path#/etc/init.d/}
    for kind in S K; do
      for level in $(init_header "$root" "$name" "$kind"); do
        found=$(find "$root/etc/rc$level.d" -name "${kind}[0-9][0-9]$name" 2>/dev/null)
        [ -n "$found" ] || unexplained+=("missing: etc/rc$level.d/${kind}NN$name, which $path asks for")
      done
    done
  done
  for key in "${!now[@]}"; do
    if [[ $key != enabled\ * ]] || [ -n "${was[$key]+there}" ]; then continue; fi
    path=${key#enabled }
    [ -L "$root/$path" ] || unexplained+=("missing: $path, which deb-systemd-helper enabled")
  done
  if [ "${#unexplained[@]}" -gt 0 ]; then
    echo "fresh_debian.sh: the commands changed the fresh Debian $release, as $as, beyond the packages installed:"
    printf '  %s\n' "${unexplained[@]}" | LC_ALL=C sort
    return 1
  fi
  echo "the check that only the ${#new_package[@]} packages installed changed the fresh Debian $release, as $as: passed"
}

# system AS NUMBER: makes the fresh system AS-NUMBER, a copy of the base with
# the account that AS needs, and prints its folder.
system() {
  local as=$1 root=$work/$1-$2 start=$EPOCHREALTIME make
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
  # program on a terminal and for the password user's terminal.
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  [ "$as" != root ] || { echo "$root"; return; }
  # A running system's name in /etc/hosts (as the installer writes it, so
  # that sudo finds it), and the account.
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
  make="useradd -m -s /bin/bash $user"
  case $as in
    password | nopasswd)
      make="apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o Dpkg::Use-Pty=0 sudo
        useradd -m -s /bin/bash -G sudo $user"
      ;;&
    password) make+=" && printf '%s:%s\n' $user '$password' | chpasswd" ;;
    nopasswd) make+=" && echo '$user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user && chmod 440 /etc/sudoers.d/$user" ;;
    nosudo)
      # The packages installed already, by root's set-up from a clone of its own.
      git clone --quiet "$source" "$root/root/scenetrim"
      make="cd /root/scenetrim && ./setup.sh test && cd / && rm -rf /root/scenetrim && $make"
      ;;
  esac
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -ec "$make" </dev/null \
    >"$work/$as-$2-made.log" 2>&1 ||
    { cat "$work/$as-$2-made.log" >&2; echo "fresh_debian.sh: could not make the system for $as" >&2; return 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" -v w="$as-$2" \
    'BEGIN { printf "the system %s and its account made in %.0f s\n", w, b - a }' >&2
  echo "$root"
}
# clone AS ROOT: a fresh clone of the committed HEAD in AS's home.
clone() {
  local home=$2/root
  [ "$1" = root ] || home=$2/home/$user
  rm -rf "$home/scenetrim"
  git clone --quiet "$source" "$home/scenetrim"
  [ "$1" = root ] || chroot "$2" chown -R "$user:" "/home/$user/scenetrim"
}
# done_with ROOT: unmounts the system and removes it.
done_with() {
  umount -R "$1"
  rm -rf --one-file-system "$1"
}

# The build command and the blocks after it, and the checks, as AS in ROOT.
follow_build() {
  local as=$1 root=$2 index
  local -a blocks
  case $as in
    root) mapfile -d '' -t blocks < <(readme_blocks fresh-debian "fresh-debian root") ;;
    password | nopasswd) mapfile -d '' -t blocks < <(readme_blocks fresh-debian "fresh-debian sudo") ;;
    nosudo) mapfile -d '' -t blocks < <(readme_blocks fresh-debian) ;;
  esac
  [ "${#blocks[@]}" -gt 0 ] || { echo "fresh_debian.sh: the README has no Install commands"; exit 1; }
  clone "$as" "$root"
  run_in "$as" "$root" "${build[0]}" "the README's build command"
  for index in "${!blocks[@]}"; do
    run_in "$as" "$root" "${blocks[index]}" "command $((index + 1)) after it"
    [[ ${blocks[index]} != *"dpkg -i "* ]] || run_in "$as" "$root" "$installed_check" "the check of the package"
  done
  run_in "$as" "$root" "$removed_check" "the check that nothing is left"
}
# The test command and the checks after it, as AS in ROOT.
follow_tests() {
  local as=$1 root=$2
  clone "$as" "$root"
  run_in "$as" "$root" "${tests[0]}" "the README's test command"
  run_in "$as" "$root" "$untouched_check" "the check that the set-up left no ssh server"
  [ "$as" = root ] || run_in "$as" "$root" "$skipped_check" "the check of the skipped tests' reasons"
}

# Follows the README as AS: the build command and what follows it in one
# fresh system, the test command in another; for nosudo both in one, where
# root has installed the packages.
follow_readme() {
  local as=$1 root before commands=0
  if [ "$as" = nosudo ]; then
    root=$(system "$as" 1)
    before=$(state "$root")
    follow_build "$as" "$root"
    follow_tests "$as" "$root"
    compare "$root" "$before" "$as"
    done_with "$root"
    return
  fi
  root=$(system "$as" 1)
  before=$(state "$root")
  follow_build "$as" "$root"
  compare "$root" "$before" "$as"
  done_with "$root"
  root=$(system "$as" 2)
  before=$(state "$root")
  follow_tests "$as" "$root"
  compare "$root" "$before" "$as"
  done_with "$root"
}

[ -z "${FRESH_DEBIAN_LOGS:-}" ] || mkdir -p "$FRESH_DEBIAN_LOGS"
base=${FRESH_DEBIAN_BASE:-$work/base}
[ -n "${FRESH_DEBIAN_BASE:-}" ] ||
  debootstrap --variant=minbase "$release" "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { cat "$work/debootstrap.log"; exit 1; }
# The four are followed side by side, each in fresh systems of its own: one's
# downloads and installs wait on the network and the disk while another
# compiles. Each one's lines are printed when it ends, in the order above.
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
