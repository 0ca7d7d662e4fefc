#!/usr/bin/env bash
# Under an address-space limit too small for the blocks of a large file, the
# run reports the lack of memory and leaves the output as it was; a small
# file needs small blocks and is still rewritten.
set -eu
program=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
limit=4500  # KiB: the program starts, but cannot have blocks for a large file
seq 1 3000000 >big  # the writing thread's size: two large blocks
printf 'old\nsmall\n' >small
printf 'old contents\n' >out
failed=0

status=0
(ulimit -v "$limit" && exec "$program" big out) 2>err || status=$?
want=$(printf "ERROR: scenetrim could not read file 'big'\nbig: Cannot allocate memory")
[ "$status" = 255 ] && [ "$(cat err)" = "$want" ] ||
  { printf 'short of memory: status %s, standard error:\n%s\n' "$status" "$(cat err)"; failed=1; }
[ "$(cat out)" = "old contents" ] || { echo "short of memory, the output was touched"; failed=1; }

status=0
(ulimit -v "$limit" && exec "$program" small out) 2>err || status=$?
[ "$status" = 0 ] && [ "$(cat out)" = "$(printf '0xdb0ace00 21   # header\nsmall')" ] ||
  { printf 'a small file under the limit: status %s, standard error:\n%s\n' "$status" "$(cat err)"; failed=1; }
exit "$failed"
