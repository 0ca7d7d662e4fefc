#!/usr/bin/env bash
# Runs the README's recipes for several machines exactly as printed against
# two real ssh hosts on this machine: each one a network namespace of its
# own, reached over a pair of virtual interfaces whose addresses exist only
# on them, running Debian's sshd with a generated host key and an account of
# its own whose home is its own folder. The recipes run as a client account
# of the test's own, whose ~/.ssh/config holds the README's lines for ssh
# and names the hosts host1 and host2, so they run letter for letter.
#
# The hosts find on their PATH a wrapper that notes the folder and each file
# it was given (the operands after `--`), then runs the built program; so the
# test sees where each file was converted: with the file system shared, in the tree itself; without,
# in the host's home, where rsync must have sent it. sshd keeps its default
# limit on connections starting at once, while parallel runs as many jobs on
# each host as it has processors: only multiplexed connections get through
# (sshd may have 100 sessions on a connection, for machines of more than
# the default 10 processors).
#
# Every copy must equal the one the program makes of its file alone; the one
# file whose read fails must be reported and fail the batch; a second run
# must write no copy again and report that file alone (with the file system
# shared, every file is offered again and skipped by the program; without,
# only the file without its copy is sent). Needs root; everything it makes is removed on
# exit, and every wait is bounded.
#
# The server is the sshd of Debian's openssh-server unpacked, not installed,
# by ./setup.sh test into build-tools/openssh-server of the checkout (so no
# service is enabled and no host key made on the machine), or the installed
# one where the package is installed. Its privilege separation account, sshd,
# is made for the run where the machine has none.
source "$(dirname "$0")/lib.sh"
needs_root "it makes accounts and network namespaces, and runs sshd"
bindir=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
sshd=$source/build-tools/openssh-server/usr/sbin/sshd
[ -x "$sshd" ] || sshd=/usr/sbin/sshd
[ -x "$sshd" ] || { echo "no sshd: ./setup.sh test unpacks one into $source/build-tools/openssh-server"; exit 1; }
needs ip:iproute2 ssh:openssh-client ssh-keygen:openssh-client rsync:rsync parallel:parallel useradd:passwd \
  nsenter:util-linux unshare:util-linux runuser:util-linux timeout:coreutils
if ldd "$sshd" | grep -F 'not found'; then
  echo "$sshd lacks the libraries above (./setup.sh test installs them)"
  exit 1
fi
# A mount namespace of the test's own holds the bound failing file and the
# namespaces' names, and goes with the test.
in_mount_namespace "for its failing file and its network namespaces' names" "$@"
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"
ssh_config=$(readme_recipe "$source/README.md" ssh-config)
[ -n "$ssh_config" ] || { echo "the README has no ssh-config block"; exit 1; }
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
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  set +e
  # The client's shared connections, kept open by ssh, end their sessions.
  for number in 1 2; do
    id "${client:-}" >/dev/null 2>&1 || break
    as_client ssh -O exit "host$number" 2>/dev/null
  done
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
    for ((try = 0; try < 50; try++)); do
      userdel "$user" 2>/dev/null && break
      sleep 0.1
    done
    id "$user" >/dev/null 2>&1 && userdel "$user"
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

# The client: an account whose home holds its key, the hosts' keys and its
# ssh configuration.
client=${tag}c
useradd -M -d "$dir/client" -s /bin/bash -p '*' "$client"
users+=("$client")
mkdir -p "$dir/client/.ssh" "$dir/bin"
ssh-keygen -q -t ed25519 -N '' -f "$dir/client/.ssh/id_ed25519"
as_client() {
  timeout 120 runuser -u "$client" -- env HOME="$dir/client" PATH="$PATH" "$@"
}
# The program on the hosts' PATH: the built one behind a wrapper that notes
# the folder and the file of each run in the caller's home.
cp "$bindir/scenetrim" "$dir/bin/scenetrim.real"
cat >"$dir/bin/scenetrim" <<EOF
#!/bin/sh
files=
for operand; do
  [ -z "\$files" ] || printf '%s\\0' "\$PWD/\$operand" >>"\$HOME/seen"
  [ "\$operand" != -- ] || files=yes
done
exec $dir/bin/scenetrim.real "\$@"
EOF
chmod 755 "$dir/bin" "$dir/bin/scenetrim" "$dir/bin/scenetrim.real"
[ -d /run/sshd ] || { mkdir -p /run/sshd && made_run_sshd=yes; }
# sshd runs its unprivileged part as the account sshd, as Debian's package
# makes it.
if ! id sshd >/dev/null 2>&1; then
  useradd --system -M -d /run/sshd -s /usr/sbin/nologin sshd
  users+=(sshd)
fi
{
  echo "$ssh_config"
  echo "Host *"
  echo "  StrictHostKeyChecking yes"
  echo "  BatchMode yes"
  echo "  ConnectTimeout 10"
} >"$dir/client/.ssh/config"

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
  cp "$dir/client/.ssh/id_ed25519.pub" "$home/.ssh/authorized_keys"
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
MaxSessions 100
LogLevel ERROR
EOF
  nsenter --net="/run/netns/$ns" "$sshd" -D -e -f "$etc/sshd_config" 2>"$etc/log" &
  pids+=($!)
  echo "host$number $(cut -d ' ' -f 1,2 "$etc/key.pub")" >>"$dir/client/.ssh/known_hosts"
  printf 'Host host%s\n  HostName %s\n  HostKeyAlias host%s\n  User %s\n' "$number" "$inside" "$number" "$user" \
    >>"$dir/client/.ssh/config"
}
host 1 /bin/sh
host 2 /bin/bash
chown -R "$client:" "$dir/client"
chmod 700 "$dir/client/.ssh"
for number in 1 2; do
  for ((try = 0; try < 50; try++)); do
    as_client ssh "host$number" true 2>/dev/null && break
    sleep 0.2
  done
  as_client ssh "host$number" true || { echo "host$number does not answer:"; cat "$dir/host$number/log"; exit 1; }
done

# The tree: awkward names, larger files, and what must be left alone or fail.
make_scenes "$source" "$dir"
"$bindir/scenetrim" "$dir/small" "$dir/small.expected"
"$bindir/scenetrim" "$dir/large" "$dir/large.expected"
# shellcheck disable=SC2016 # a name with a dollar sign in it
good=("a.scene" "one two.scene" "-dash.scene" "sub dir/b.scene" "sub dir/-c d.scene" "quote'd \"both\".scene"
  'dollar $HOME.scene' "grün.scene" $'new\nline.scene' "big.scene" "sub dir/big.scene" "deep/e/f.scene")
for number in 1 2 3 4 5 6 7 8 9 10; do
  good+=("many/$number.scene")
done
# make_tree TREE [failing]: with failing, a file that cannot be read.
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
  # The client writes the copies, and so do the hosts' accounts when the
  # file system is shared.
  find "$tree" -type d -exec chmod 777 {} +
  chown -R "$client:" "$tree"
  if [ -n "${2:-}" ]; then
    touch "$tree/unreadable.scene"
    mount --bind "$unreadable" "$tree/unreadable.scene"
  fi
}

unreadable=/sys/bus/platform/uevent
[ -f "$unreadable" ] || { echo "$unreadable is missing: is /sys mounted?"; exit 1; }
for recipe in machines-shared machines-transfer; do
  case=$dir/$recipe
  make_tree "$case/tree" failing
  for round in first again; do
    rm -f "$dir"/home?/seen
    touch "$dir/before"
    sleep 0.01
    status=0
    (cd "$case/tree" && as_client bash -c "${recipes[$recipe]}") >"$dir/out" 2>"$dir/err" </dev/null || status=$?
    problems=()
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || problems+=("it ended with status $status")
    [ ! -s "$dir/out" ] || problems+=("it wrote to standard output")
    grep -q 'unreadable.scene' "$dir/err" || problems+=("no report for unreadable.scene")
    ! grep -E 'kex_exchange|Connection (closed|reset)' "$dir/err" || problems+=("connections were refused")
    # parallel tries as many logins at once as it wants jobs, and runs fewer
    # jobs when some fail.
    ! grep -F 'simultaneous logins' "$dir/err" || problems+=("parallel ran fewer jobs than the hosts have processors")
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
    if [ "$round" = first ] || [ "$recipe" = machines-shared ]; then
      [ "$seen" -eq $((${#good[@]} + 1)) ] || problems+=("$seen files given, each once expected")
    else
      [ "$seen" -eq 1 ] || problems+=("$seen files given again, only unreadable.scene expected")
    fi
    [ "$round" = first ] || ! find "$case/tree" -newer "$dir/before" -type f | grep . ||
      problems+=("copies written again")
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
# Copies that do not come back must fail the batch, each one reported: the
# rsync on this side fails every return (the only transfers to which
# parallel gives --rsync-path), while every conversion succeeds.
case=$dir/lost
make_tree "$case/tree"
mkdir "$dir/lost/bin"
cat >"$dir/lost/bin/rsync" <<'EOF'
#!/bin/sh
for argument; do
  case $argument in --rsync-path=*) echo "rsync: return refused" >&2; exit 12 ;; esac
done
exec /usr/bin/rsync "$@"
EOF
chmod 755 "$dir/lost/bin" "$dir/lost/bin/rsync"
rm -f "$dir"/home?/seen
status=0
(cd "$case/tree" && PATH=$dir/lost/bin:$PATH as_client bash -c "${recipes[machines-transfer]}") >"$dir/out" \
  2>"$dir/err" </dev/null || status=$?
problems=()
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || problems+=("it ended with status $status")
for name in "${good[@]}"; do
  [ ! -e "$case/tree/$name.trimmed" ] || problems+=("'$name' came back")
  grep -qF "not converted: ./$name" "$dir/err" || problems+=("no report for '$name'")
done
seen=$({ cat "$dir"/home?/seen 2>/dev/null || true; } | tr -cd '\0' | wc -c)
[ "$seen" -eq "${#good[@]}" ] || problems+=("$seen files given, each once expected")
if [ "${#problems[@]}" -gt 0 ]; then
  echo "machines-transfer, no copy returned (status $status):"
  printf '  %s\n' "${problems[@]}"
  head -n 30 "$dir/err"
  failed=1
fi
finish
