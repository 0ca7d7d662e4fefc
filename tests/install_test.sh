#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what went where, and runs
# the installed program on the example.
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

# By component, which lists what it installed in a list of its own: the
# build folder's install_manifest.txt stays the list of the reader's install.
manifest=$build/install_manifest.txt
listed=$(cat "$manifest" 2>/dev/null || echo "(none)")
cmake --install "$build" --prefix "$prefix" --component program >/dev/null
[ "$(cat "$manifest" 2>/dev/null || echo "(none)")" = "$listed" ] ||
  { echo "the test's install rewrote $manifest:"; cat "$manifest"; exit 1; }
[ "$(stat -c %a "$prefix/bin/scenetrim")" = 755 ] || { echo "bin/scenetrim is not installed 755"; exit 1; }
[ "$(stat -c %a "$prefix/share/man/man1/scenetrim.1")" = 644 ] || { echo "the manual page is not installed 644"; exit 1; }
"$prefix/bin/scenetrim" "$source/examples/scene.txt" "$prefix/scene.out.txt"
cmp "$prefix/scene.out.txt" "$source/examples/scene.out.txt"
