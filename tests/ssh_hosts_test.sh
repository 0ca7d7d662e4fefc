#!/usr/bin/env bash
# Runs the README's recipes for several machines exactly as printed against
# two real ssh hosts on this machine: each one a network namespace of its
# own, reached over a pair of virtual interfaces whose addresses exist only
# on them, running Debian's sshd with a generated host key and an account of
# its own whose home is its own folder. The names host1 and host2 are the
# client's ssh configuration for them (given as PARALLEL_SSH='ssh -F FILE',
# as the README says), so the recipes run letter for letter.
#
# The hosts find on their PATH a wrapper that notes the folder and the file
# it was given, then runs the built program; so the test sees where each file
# was converted: with the file system shared, in the tree itself; without,
# in the host's home, where rsync must have sent it. sshd starts at most 4
# unauthenticated connections at once, while parallel runs as many jobs on
# each host as it has processors: only multiplexed connections get through.
#
# Every copy must equal the one the program makes of its file alone; the one
# file whose read fails must be reported and fail the batch; a second run
# must try that file alone. Needs root; everything it makes is removed on
# exit, and every wait is bounded.
set -euo pipefail
bindir=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "ssh_hosts_test.sh needs root: it makes network namespaces and accounts"; exit 1; }
for need in ip:iproute2 /usr/sbin/sshd:openssh-server ssh:openssh-client ssh-keygen:openssh-client rsync:rsync \
  parallel:parallel useradd:passwd nsenter:util-linux unshare:util-linux timeout:coreutils; do
  command -v "${need%%:*}" >/dev/null || { echo "${need%%:*} is missing (Debian package ${need#*:}; ./setup.sh test)"; exit 1; }
done
# A mount namespace of the test's own holds the bound failing file and the
# namespaces' names, and goes with the test.
if [ -z "${SSH_HOSTS_TEST_UNSHARED:-}" ]; then
  exec env SSH_HOSTS_TEST_UNSHARED=1 unshare --mount bash "$0" "$@"
fi
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"
declare -A recipes
for name in machines-shared machines-transfer; do
  recipes[$name]=$(readme_recipe "$source/README.md" "$name")
  [[ ${recipes[$name]} == *host1,host2* ]] || { echo "the README has no recipe '$name' over host1,host2"; exit 1; }
done

tag=st$$  # every name this run makes begins with it
dir=$(mktemp -d)
chmod 755 "$dir"
pids=()
users=()
namespaces=()
made_run_sshd=no
cleanup() {
  set +e
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    timeout 5 tail --pid="$pid" -f /dev/null
    kill -KILL "$pid" 2>/dev/null
  done
  for ns in "${namespaces[@]}"; do
    ip netns delete "$ns"
  done
  for user in "${users[@]}"; do
    userdel "$user"
  done
  [ "$made_run_sshd" = no ] || rmdir /run/sshd
  umount -q "$dir"/*/tree/unreadable.scene 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'echo "ssh_hosts_test.sh: line $LINENO failed"' ERR

# Two /30 networks of 10.0.0.0/8 that no interface here has yet.
for ((try = 0; try < 20; try++)); do
  net=10.$((200 + RANDOM % 50)).$((RANDOM % 256))
  ip -4 -o addr | grep -qF " $net." || break
done
ip -4 -o addr | grep -qF " $net." && { echo "found no free 10.x.y.0/24 network"; exit 1; }

mkdir -p "$dir/client" "$dir/bin"
ssh-keygen -q -t ed25519 -N '' -f "$dir/client/key"
# The program on the hosts' PATH: the built one behind a wrapper that notes
# the folder and the file of each run in the caller's home.
cp "$bindir/scenetrim" "$dir/bin/scenetrim.real"
cat >"$dir/bin/scenetrim" <<EOF
#!/bin/sh
printf '%s\\0' "\$PWD/\$1" >>"\$HOME/seen"
exec $dir/bin/scenetrim.real "\$@"
EOF
chmod 755 "$dir/bin" "$dir/bin/scenetrim" "$dir/bin/scenetrim.real"
[ -d /run/sshd ] || { mkdir -p /run/sshd && made_run_sshd=yes; }
{
  echo "Host *"
  echo "  IdentityFile $dir/client/key"
  echo "  IdentitiesOnly yes"
  echo "  UserKnownHostsFile $dir/client/known_hosts"
  echo "  GlobalKnownHostsFile /dev/null"
  echo "  StrictHostKeyChecking yes"
  echo "  BatchMode yes"
  echo "  ConnectTimeout 10"
} >"$dir/client/config"

# host NUMBER SHELL: makes host NUMBER, whose account logs in to SHELL.
host() {
  local number=$1 shell=$2 ns=${tag}n$1 user=${tag}u$1 home=$dir/home$1 etc=$dir/host$1
  local outside=$net.$((4 * number - 3)) inside=$net.$((4 * number - 2))
  ip netns add "$ns"
  namespaces+=("$ns")
  ip link add "${tag}h$number" type veth peer name "${tag}p$number"
  ip link set "${tag}p$number" netns "$ns"
  ip addr add "$outside/30" dev "${tag}h$number"
  ip link set "${tag}h$number" up
  ip -n "$ns" addr add "$inside/30" dev "${tag}p$number"
  ip -n "$ns" link set "${tag}p$number" up
  ip -n "$ns" link set lo up
  # '*' in the password field: no password, yet not locked for sshd.
  useradd -M -d "$home" -s "$shell" -p '*' "$user"
  users+=("$user")
  mkdir -p "$home/.ssh" "$etc"
  cp "$dir/client/key.pub" "$home/.ssh/authorized_keys"
  echo "PATH=$dir/bin:/usr/bin:/bin" >"$home/.ssh/environment"
  chown -R "$user:" "$home"
  chmod 700 "$home/.ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$etc/key"
  cat >"$etc/sshd_config" <<EOF
ListenAddress $inside
HostKey $etc/key
PidFile none
AllowUsers $user
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitUserEnvironment PATH
LogLevel ERROR
EOF
  nsenter --net="/run/netns/$ns" /usr/sbin/sshd -D -e -f "$etc/sshd_config" 2>"$etc/log" &
  pids+=($!)
  echo "host$number $(cut -d ' ' -f 1,2 "$etc/key.pub")" >>"$dir/client/known_hosts"
  printf 'Host host%s\n  HostName %s\n  HostKeyAlias host%s\n  User %s\n' "$number" "$inside" "$number" "$user" \
    >>"$dir/client/config"
}
host 1 /bin/sh
host 2 /bin/bash
export HOME=$dir/client PARALLEL_SSH="ssh -F $dir/client/config"
for number in 1 2; do
  for ((try = 0; try < 50; try++)); do
    timeout 10 $PARALLEL_SSH "host$number" true 2>/dev/null && break
    sleep 0.2
  done
  timeout 10 $PARALLEL_SSH "host$number" true || { echo "host$number does not answer:"; cat "$dir/host$number/log"; exit 1; }
done

# The tree: awkward names, larger files, and what must be left alone or fail.
cp "$source/examples/scene.txt" "$dir/small"
{
  echo '0x00000000 20   # header'
  for ((record = 0; record < 1500; record++)); do
    sed -n '4,$p' "$source/examples/scene.txt"
  done
} >"$dir/large"
"$bindir/scenetrim" "$dir/small" "$dir/small.expected"
"$bindir/scenetrim" "$dir/large" "$dir/large.expected"
good=("a.scene" "one two.scene" "-dash.scene" "sub dir/b.scene" "sub dir/-c d.scene" "quote'd \"both\".scene"
  'dollar $HOME.scene' "grün.scene" $'new\nline.scene' "big.scene" "sub dir/big.scene" "deep/e/f.scene")
for number in 1 2 3 4 5 6 7 8 9 10; do
  good+=("many/$number.scene")
done
make_tree() {
  local tree=$1 name
  mkdir -p "$tree"
  for name in "${good[@]}"; do
    [[ $name != */* ]] || mkdir -p "$tree/${name%/*}"
    case $name in
      *big*) cp "$dir/large" "$tree/$name" ;;
      *) cp "$dir/small" "$tree/$name" ;;
    esac
  done
  ln -s nowhere "$tree/missing.scene"
  mkdir "$tree/dir.scene"
  mkfifo "$tree/fifo.scene"
  # A write-only sysfs attribute: a regular file of 4096 bytes that no one,
  # root included, may open for reading. (A file of /proc would not do:
  # its size is 0, so rsync would send it as an empty file.)
  touch "$tree/unreadable.scene"
  mount --bind "$unreadable" "$tree/unreadable.scene"
  # The hosts' accounts write the copies when the file system is shared.
  find "$tree" -type d -exec chmod 777 {} +
}

unreadable=/sys/bus/platform/uevent
[ -f "$unreadable" ] || { echo "$unreadable is missing: is /sys mounted?"; exit 1; }
failed=0
for recipe in machines-shared machines-transfer; do
  case=$dir/$recipe
  make_tree "$case/tree"
  for round in first again; do
    rm -f "$dir"/home?/seen
    status=0
    (cd "$case/tree" && timeout 120 bash -c "${recipes[$recipe]}") >"$dir/out" 2>"$dir/err" </dev/null || status=$?
    problems=()
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || problems+=("it ended with status $status")
    [ ! -s "$dir/out" ] || problems+=("it wrote to standard output")
    grep -q 'unreadable.scene' "$dir/err" || problems+=("no report for unreadable.scene")
    ! grep -E 'kex_exchange|Connection (closed|reset)' "$dir/err" || problems+=("connections were refused")
    for name in "${good[@]}"; do
      expected=$dir/small.expected
      [[ $name != *big* ]] || expected=$dir/large.expected
      cmp -s "$case/tree/$name.trimmed" "$expected" || problems+=("'$name' did not come back right")
    done
    find "$case/tree" \( -name '*.part' -o -name '.*' -o -name 'missing.scene?*' -o -name 'dir.scene?*' \
      -o -name 'fifo.scene?*' -o -name 'unreadable.scene?*' \) -printf 'made: %P\n' >"$dir/made"
    [ ! -s "$dir/made" ] || problems+=("$(cat "$dir/made")")
    # Where the hosts converted what, and that both had work.
    for number in 1 2; do
      where=$case/tree
      [ "$recipe" = machines-shared ] || where=$dir/home$number
      if [ -s "$dir/home$number/seen" ]; then
        grep -zv "^$where/\\./" "$dir/home$number/seen" | tr '\0' '\n' | sed 's/^/converted elsewhere: /' || true
      elif [ "$round" = first ]; then
        echo "host$number converted nothing"
      fi
    done >"$dir/where"
    [ ! -s "$dir/where" ] || problems+=("$(cat "$dir/where")")
    seen=$({ cat "$dir"/home?/seen 2>/dev/null || true; } | tr -cd '\0' | wc -c)
    if [ "$round" = first ]; then
      [ "$seen" -eq $((${#good[@]} + 1)) ] || problems+=("$seen runs, one a file expected")
    else
      [ "$seen" -eq 1 ] || problems+=("$seen runs again, only unreadable.scene's expected")
    fi
    if [ "$recipe" = machines-transfer ]; then
      left=$(find "$dir"/home? -name '*.scene*' | wc -l)
      [ "$left" -eq 0 ] || problems+=("$left files left on the hosts")
    fi
    if [ "${#problems[@]}" -gt 0 ]; then
      echo "$recipe, $round run (status $status):"
      printf '  %s\n' "${problems[@]}"
      head -n 30 "$dir/err"
      failed=1
    fi
  done
done
exit "$failed"
