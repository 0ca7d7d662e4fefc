# shellcheck shell=bash
# Sourced by the batch mode's tests (tests/batch_*_test.sh), after lib.sh,
# with the script's arguments: PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE. Sets
# up the test's folder, $dir, with the inputs (small and large, each beside
# its conversion) and gives the tree of awkward names that the tests run the
# batch over, as a user runs it.
program=$(realpath "$1")
fault_shim=$(realpath "$2")
signal_shim=$(realpath "$3")
source=$(cd "$4" && pwd)
# The shims load beside a sanitizer's runtime; its leak check cannot run
# under strace.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"

dir=$(mktemp -d)
# What a test mounts below $dir, it adds to mounts, and takes out once it
# has unmounted it; what is left is unmounted at the end, however it ends.
mounts=()
trap '[ "${#mounts[@]}" -eq 0 ] || umount -q "${mounts[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT
make_scenes "$source" "$dir"
"$program" "$dir/small" "$dir/small.expected"
"$program" "$dir/large" "$dir/large.expected"

# shellcheck disable=SC2016 # a name with a dollar sign in it
good=("a.scene" "one two.scene" "-dash.scene" "sub dir/b.scene" "quote'd \"both\".scene" 'dollar $HOME.scene'
  "grün.scene" $'new\nline.scene' "big.scene" "deep/e/f.scene" "mode 600.scene" "mode 640.scene" "mode 755.scene")
declare -A input_of mode_of
for name in "${good[@]}"; do
  input_of[$name]=small
  [[ $name != *big* ]] || input_of[$name]=large
  mode=644
  [[ $name != *'mode '* ]] || { mode=${name##*mode } && mode=${mode%.scene}; }
  mode_of[$name]=$mode
done
# What each placement must refuse, one report each, and leave alone.
refused=("dir.scene" "fifo.scene" "missing.scene" "unreadable.scene")

# make_tree TREE: the good files, a link to one of them, and the refused
# ones. unreadable.scene is a regular file whose reads fail with EIO in
# every run of the program over the tree: `run` preloads the fault shim
# (tests/fault_shim.cpp) for it, so that no mount is needed.
# (batch_mounts_test.sh binds a file whose reads fail of themselves.)
make_tree() {
  local tree=$1 name
  rm -rf "$tree"
  mkdir -p "$tree"
  for name in "${good[@]}"; do
    [[ $name != */* ]] || mkdir -p "$tree/${name%/*}"
    cp "$dir/${input_of[$name]}" "$tree/$name"
    chmod "${mode_of[$name]}" "$tree/$name"
  done
  ln -s "sub dir/b.scene" "$tree/link.scene"
  mkdir "$tree/dir.scene"
  mkfifo "$tree/fifo.scene"
  cp "$dir/small" "$tree/unreadable.scene"
}

# The names of a tree's files, NUL-ended, as find gives them.
list_of() { (cd "$1" && printf '%s\0' "${good[@]}" link.scene "${refused[@]}"); }

# copy_of PLACEMENT NAME: where the copy of NAME goes, below the case's folder.
copy_of() {
  case $1 in
    in-place) echo "tree/$2" ;;
    suffix) echo "tree/$2.trimmed" ;;
    target) echo "out/$2" ;;
  esac
}
# shellcheck disable=SC2034 # used by the scripts that source this file
declare -A placement_options=([in-place]="--in-place" [suffix]="--suffix=.trimmed" [target]="--target-directory=../out")

# The shims that every run over a tree preloads: the fault shim for
# unreadable.scene, and the signal shim where a case wants it.
with_fault="$fault_shim"
# shellcheck disable=SC2034 # used by the scripts that source this file
with_both="$fault_shim $signal_shim"

# shellcheck disable=SC2034 # read by the scripts that source this file
status=0
# Where run puts standard output and error; a case run side by side with
# others has its own.
out=$dir/out
err=$dir/err
# run CASE OPTION...: the program in CASE/tree, its list on stdin, after
# run_env (a command such as env with variables, which sets LD_PRELOAD to
# the fault shim at least).
# shellcheck disable=SC2034 # status is read by the scripts that source this file
run() {
  status=0
  # A umask that would take bits off every mode of the tree: in place, the
  # modes are kept all the same.
  (umask 077 && cd "$1/tree" && list_of . | SCENETRIM_FAULT_PATH="$1/tree/unreadable.scene" SCENETRIM_FAULT_AFTER=0 \
    "${run_env[@]}" "$program" "${@:2}" --files0-from=- >"$out" 2>"$err") || status=$?
}
run_env=(env LD_PRELOAD="$with_fault")
# The umask of run, which the copies' modes are checked against.
# shellcheck disable=SC2034 # read by check, in lib.sh
copy_umask=077

# What check (lib.sh) checks of the tree beside the good files: after a
# finished run the link kept (in place it is refused, and what it names is
# converted as a file of the tree; elsewhere it is followed, and copied),
# and no copy of a refused file.
check_more() {
  local placement=$1 case=$2 name
  [ "$3" = finished ] || return 0
  [ "$(readlink "$case/tree/link.scene")" = "sub dir/b.scene" ] || echo "link.scene is no longer the link"
  if [ "$placement" != in-place ]; then
    cmp -s "$case/$(copy_of "$placement" link.scene)" "$dir/small.expected" || echo "no copy of link.scene"
  fi
  for name in "${refused[@]}"; do
    [ "$placement" = in-place ] || [ ! -e "$case/$(copy_of "$placement" "$name")" ] || echo "a copy of $name"
  done
}

# side_by_side FUNCTION ROW...: runs `FUNCTION NUMBER ROW` for each row,
# numbered from 1, each in the background, as many at a time as there are
# processors; what each prints is printed in order once all have ended. A
# case that printed anything (its failures) or ended with a status of its
# own fails the test. Standard error is passed on apart (the shell's word
# of a program killed on purpose), in order too.
side_by_side() {
  local function=$1 number=0 row finished code pid
  shift
  local pids=()
  declare -A ended_with=()
  for row in "$@"; do
    while [ "$(jobs -pr | wc -l)" -ge "$(nproc)" ]; do
      finished=
      code=0
      wait -n -p finished || code=$?
      [ -z "$finished" ] || ended_with[$finished]=$code
    done
    number=$((number + 1))
    "$function" "$number" "$row" >"$dir/$function-$number.report" 2>"$dir/$function-$number.stderr" &
    pids+=("$!")
  done
  for ((number = 1; number <= ${#pids[@]}; number++)); do
    pid=${pids[number - 1]}
    code=${ended_with[$pid]:-0}
    [ -n "${ended_with[$pid]:-}" ] || wait "$pid" || code=$?
    cat "$dir/$function-$number.stderr" >&2
    cat "$dir/$function-$number.report"
    [ "$code" -eq 0 ] || echo "$function $number ended with status $code"
    if [ "$code" -ne 0 ] || [ -s "$dir/$function-$number.report" ]; then
      # shellcheck disable=SC2034 # lib.sh's, which finish reads
      failed=1
    fi
  done
}

# What standard error ends with after a run with --progress: its summary.
# A slow run may draw a progress line first, which the summary clears.
summary_in() { tail -n 1 "$1" | sed 's/.*\x1b\[K//'; }

# The environment of a run whose copies are FILES: unnamed (O_TMPFILE) or,
# as on a file system without unnamed files, named.
files_env() {
  run_env=(env LD_PRELOAD="$with_fault")
  [ "$1" = unnamed ] || run_env=(env LD_PRELOAD="$with_both" SCENETRIM_NO_TMPFILE=1)
}
