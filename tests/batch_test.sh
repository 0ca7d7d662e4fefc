#!/usr/bin/env bash
# Runs the batch recipes exactly as the README prints them (the sh blocks of
# its "Many files" section), with the built program first on PATH, on a tree
# of good files with awkward names and two files that cannot be rewritten.
# Every good file must be rewritten and the batch must end with a failing
# status. The recipes for several machines run with this machine alone (-S :).
set -euo pipefail
bindir=$1
source=$2
command -v parallel >/dev/null || { echo "parallel is missing (Debian package parallel; ./setup.sh test)"; exit 1; }
mapfile -t recipes < <(awk '/^## / { section = $0 } section == "## Many files" && /^```sh$/ { inside = 1; next }
  /^```$/ { inside = 0 } inside' "$source/README.md")
[ "${#recipes[@]}" -eq 3 ] || { echo "expected three recipes in the README's Many files section"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
good=("a.scene" "one two.scene" "-dash.scene" "sub dir/b.scene" "sub dir/-c d.scene" "deep/e/f.scene")
for number in 1 2 3 4 5 6; do
  good+=("many/$number.scene")
done

failed=0
for recipe in "${recipes[@]}"; do
  tree=$dir/tree
  rm -rf "$tree"
  mkdir -p "$tree"
  for name in "${good[@]}"; do
    mkdir -p "$tree/$(dirname -- "$name")"
    cp "$source/examples/scene.txt" "$tree/$name"
  done
  ln -s nowhere "$tree/missing.scene"  # cannot be opened
  mkdir "$tree/dir.scene"               # is a directory
  command=${recipe//host1,host2/:}
  status=0
  (cd "$tree" && PATH=$bindir:$PATH HOME=$dir bash -c "$command") >"$dir/out" 2>"$dir/err" </dev/null || status=$?
  problems=()
  [ "$status" -ne 0 ] || problems+=("it ended with status 0")
  [ ! -s "$dir/out" ] || problems+=("it wrote to standard output")
  for name in "${good[@]}"; do
    cmp -s "$tree/$name.trimmed" "$source/examples/scene.out.txt" || problems+=("'$name' was not rewritten")
  done
  for name in missing dir; do
    grep -qF "could not open file './$name.scene'" "$dir/err" || problems+=("no report for $name.scene")
  done
  if [ "${#problems[@]}" -gt 0 ]; then
    echo "$recipe (status $status):"
    printf '  %s\n' "${problems[@]}"
    cat "$dir/err"
    failed=1
  fi
done
exit "$failed"
