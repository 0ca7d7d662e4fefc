#!/usr/bin/env bash
# Runs the batch recipes exactly as the README prints them, found by their
# markers, with the built program first on PATH; the recipes for several
# machines with this machine alone (-S :), a quick check that does not
# reach the transfer (tests/ssh_hosts_test.sh does). Each recipe must:
#  - on a tree of awkward names, larger files, files of several modes, a
#    directory, a FIFO, a symbolic link, a dangling one and a file whose
#    read fails, convert every regular file that can be, leave the rest
#    alone, report the one that fails, end with a failing status and leave
#    no temporary file behind; run again, convert nothing twice and report
#    the same one file alone;
#  - interrupted (SIGINT at a chosen write) at several points and run
#    again, end with status 0, every copy whole and no temporary file left;
#  - on a full file system, leave under a final name only whole copies.
#
# Usage: batch_test.sh BINDIR SOURCE SIGNAL_SHIM FAULT_SHIM [full-disk]
# The failing file is a file of the tree whose reads fail through the fault
# shim (tests/fault_shim.cpp), preloaded into every command of the recipe.
# With full-disk, the test runs the full file system's cases alone, which
# need a mount namespace of the test's own for the small file system; the
# others need none.
source "$(dirname "$0")/lib.sh"
part=${5:-}
[ "$part" != full-disk ] || in_mount_namespace "for its small full file system" "$@"
bindir=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
signal_shim=$(realpath "$3")
fault_shim=$(realpath "$4")
# The shims load beside a sanitizer's runtime.
export ASAN_OPTIONS=verify_asan_link_order=0
needs parallel:parallel
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"
names=(beside in-place another-tree machines-shared machines-transfer)
declare -A recipes
for name in "${names[@]}"; do
  recipes[$name]=$(readme_recipe "$source/README.md" "$name")
  [ -n "${recipes[$name]}" ] || { echo "the README has no recipe '$name'"; exit 1; }
done
recipes[machines-shared]=${recipes[machines-shared]//host1,host2/:}
recipes[machines-transfer]=${recipes[machines-transfer]//host1,host2/:}

dir=$(mktemp -d)
trap 'umount -q "$dir/full" 2>/dev/null || true; rm -rf "$dir"' EXIT
export HOME=$dir PATH=$bindir:$PATH

# Inputs: the example, and larger scenes made of many records.
make_scenes "$source" "$dir"
awk '{ print } NR % 7 == 0 { print "#---------------------- Texture " NR }' "$dir/large" >"$dir/large2"
for input in small large large2; do
  scenetrim "$dir/$input" "$dir/$input.expected"
done

# shellcheck disable=SC2016 # a name with a dollar sign in it
good=("a.scene" "one two.scene" "-dash.scene" "sub dir/b.scene" "sub dir/-c d.scene" "deep/e/f.scene"
  "quote'd \"both\".scene" 'dollar $HOME.scene' "grün.scene" $'new\nline.scene' "big.scene" "big2.scene"
  "sub dir/big.scene" "mode 600.scene" "mode 640.scene" "mode 755.scene")
for number in 1 2 3 4 5 6; do
  good+=("many/$number.scene")
done
# Each good file's input and mode, by its name.
declare -A input_of mode_of
for name in "${good[@]}"; do
  case $name in
    big2.scene) input_of[$name]=large2 ;;
    *big*) input_of[$name]=large ;;
    *) input_of[$name]=small ;;
  esac
  mode=644
  [[ $name != *'mode '* ]] || { mode=${name##*mode } && mode=${mode%.scene}; }
  mode_of[$name]=$mode
done

# make_tree TREE [FAILING]: the good files, and beside them what the recipes
# must leave alone; with FAILING, unreadable.scene, a regular file whose
# reads fail with EIO in a run of run_recipe (which preloads the fault shim
# for it).
make_tree() {
  local tree=$1 name
  rm -rf "$tree"
  mkdir -p "$tree"
  for name in "${good[@]}"; do
    [[ $name != */* ]] || mkdir -p "$tree/${name%/*}"
    cp "$dir/${input_of[$name]}" "$tree/$name"
    chmod "${mode_of[$name]}" "$tree/$name"
  done
  ln -s nowhere "$tree/missing.scene"
  ln -s a.scene "$tree/link.scene"
  mkdir "$tree/dir.scene"
  mkfifo "$tree/fifo.scene"
  [ -z "${2:-}" ] || cp "$dir/small" "$tree/unreadable.scene"
}

# The umask of run_recipe, which the copies' modes are checked against.
copy_umask=077

# copy_of RECIPE NAME: where the copy of NAME goes, below the case's folder.
copy_of() {
  case $1 in
    in-place) echo "tree/$2" ;;
    another-tree) echo "trimmed/$2" ;;
    *) echo "tree/$2.trimmed" ;;
  esac
}

# check RECIPE CASE WHAT... (lib.sh) checks the good files, and this
# what the recipes leave beside them: after a finished run the link kept
# and no copy of what is not a regular file or failed; when clean, no
# partial file of the transfer either.
check_more() {
  local case=$2
  case $3 in
    clean)
      find "$case" -name '*.part' -printf 'left: %P\n'
      ;;
    finished)
      [ "$(readlink "$case/tree/link.scene")" = a.scene ] || echo "link.scene is no longer the link"
      find "$case" \( -name 'link.scene?*' -o -name 'missing.scene?*' -o -name 'dir.scene?*' \
        -o -name 'fifo.scene?*' -o -name 'unreadable.scene?*' \) -printf 'made: %P\n'
      [ ! -e "$case/trimmed" ] || find "$case/trimmed" \( -name 'link.scene' -o -name 'missing.scene' \
        -o -name 'dir.scene' -o -name 'fifo.scene' -o -name 'unreadable.scene' \) -printf 'made: %P\n'
      ;;
  esac
}

# run_recipe RECIPE CASE: runs it in CASE/tree, bounded; sets status.
run_recipe() {
  status=0
  # A umask that would take bits off every mode of the tree: in place, the
  # modes are kept all the same, and a copy gets its input's less the umask.
  (umask "$copy_umask" && cd "$2/tree" && LD_PRELOAD=$fault_shim SCENETRIM_FAULT_PATH="$2/tree/unreadable.scene" SCENETRIM_FAULT_AFTER=0 \
    timeout 60 bash -c "${recipes[$1]}") >"$dir/out" 2>"$dir/err" </dev/null || status=$?
}

# A full file system: the inputs fill most of a small one, so that some
# copies cannot be written.
full_disk() {
  good=(big.scene big2.scene a.scene)
  mkdir "$dir/full"
  mount -t tmpfs -o size=8m tmpfs "$dir/full"
  for recipe in beside in-place another-tree; do
    case=$dir/full/$recipe
    mkdir -p "$case/tree"
    for name in big.scene big2.scene a.scene; do
      cp "$dir/${input_of[$name]}" "$case/tree/$name"
    done
    run_recipe "$recipe" "$case"
    mapfile -t problems < <(check "$recipe" "$case" whole clean)
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || problems+=("it ended with status $status")
    for name in big.scene big2.scene; do
      grep -qE "^ERROR: scenetrim could not write file '(.*/)?$name(.trimmed)?'\$" "$dir/err" || problems+=("no report for $name")
    done
    grep -qF 'No space left on device' "$dir/err" || problems+=("no report of the full disk")
    [ "${#problems[@]}" -eq 0 ] || { fail "$recipe on a full file system (status $status)" "${problems[@]}"; head -n 20 "$dir/err"; }
    rm -rf "$case"
  done
}
if [ "$part" = full-disk ]; then
  full_disk
  finish
fi

# A tree with one file that fails: converted, reported, and again.
for recipe in "${names[@]}"; do
  case=$dir/$recipe
  make_tree "$case/tree" failing
  for round in first again; do
    touch "$dir/before"
    sleep 0.01
    run_recipe "$recipe" "$case"
    mapfile -t problems < <(check "$recipe" "$case" finished clean)
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || problems+=("it ended with status $status")
    [ ! -s "$dir/out" ] || problems+=("it wrote to standard output")
    grep -qF "could not read file './unreadable.scene'" "$dir/err" || problems+=("no report for unreadable.scene")
    # Run again, it must leave alone every file it converted.
    [ "$round" = first ] || mapfile -t -O "${#problems[@]}" problems < <(find "$case" -newer "$dir/before" \
      -type f -printf 'written again: %P\n')
    reports=$(grep -c '^ERROR' "$dir/err" || true)
    [ "$reports" -eq 1 ] || problems+=("$reports reports")
    [ "${#problems[@]}" -eq 0 ] || { fail "$recipe, $round run (status $status)" "${problems[@]}"; head -n 20 "$dir/err"; }
  done
done

# Interrupted at several points, then run again to the end: the program
# sends itself SIGINT right before its K-th write of a copy (the signal
# shim), as a Ctrl-C would come.
for recipe in beside in-place another-tree machines-shared; do
  case=$dir/interrupted-$recipe
  cut_short=0
  for at in 1 3 8 15; do
    make_tree "$case/tree"
    rm -rf "$case/trimmed"
    (umask "$copy_umask" && cd "$case/tree" && LD_PRELOAD=$signal_shim SCENETRIM_SIGNAL_CALL=write SCENETRIM_SIGNAL_AT=$at SCENETRIM_SIGNAL=2 \
      timeout 60 bash -c "${recipes[$recipe]}") >/dev/null 2>&1 </dev/null || true
    mapfile -t problems < <(check "$recipe" "$case" whole clean)
    [ -n "$(check "$recipe" "$case" finished)" ] && cut_short=$((cut_short + 1))
    run_recipe "$recipe" "$case"
    mapfile -t -O "${#problems[@]}" problems < <(check "$recipe" "$case" finished clean)
    [ "$status" -eq 0 ] || problems+=("the run after it ended with status $status")
    [ ! -s "$dir/err" ] || problems+=("the run after it reported: $(cat "$dir/err")")
    [ "${#problems[@]}" -eq 0 ] || fail "$recipe, interrupted at write $at" "${problems[@]}"
  done
  [ "$cut_short" -gt 0 ] || fail "$recipe" "no interruption came before the batch had finished"
done
finish

