#!/usr/bin/env bash
# Under an address-space limit too small for the blocks of a large file, the
# run reports the lack of memory and leaves the output as it was; a small
# file needs small blocks and is still rewritten. The limit comes from what
# the program maps: runs paused in the open of a FIFO, which waits for the
# other end, show its address space before any block is had (the input a
# FIFO) and with all of them (the output a FIFO, created after the blocks).
# A small file's blocks also take no more than its size needs: the room in
# front of the read, two pages, and the pages the file fills.
set -eu
program=$1
dir=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
cd "$dir"
seq 1 3000000 >big  # the threads' size: their blocks on one huge page
printf 'old\nsmall\n' >small
head -c 5000 big >page_and_more  # two pages of read
mkfifo fifo
failed=0

# paused INPUT OUTPUT FIELD: the /proc status FIELD (VmSize, VmPeak), in KiB,
# of a run paused in the open of the FIFO named as INPUT or OUTPUT.
paused() {
  "$program" "$1" "$2" 2>/dev/null &
  local pid=$!
  pids+=("$pid")
  local waiting=
  for _ in $(seq 300); do  # at most 30 s
    waiting=$(cat "/proc/$pid/wchan" 2>/dev/null || true)
    [ "$waiting" = wait_for_partner ] && break
    sleep 0.1
  done
  if [ "$waiting" != wait_for_partner ]; then
    echo "scenetrim $1 $2 did not wait in the open of the FIFO ($waiting)" >&2
    echo 0
  else
    awk -v field="$3:" '$1 == field { print $2 }' "/proc/$pid/status"
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

before_blocks=$(paused fifo out VmSize)
for file in small page_and_more; do
  size=$(stat -c %s "$file")
  # shellcheck disable=SC2017 # whole pages, of 4 KiB each
  most=$((8 + (size + 1 + 4095) / 4096 * 4))  # KiB
  blocks=$(($(paused "$file" fifo VmSize) - before_blocks))
  [ "$blocks" -le "$most" ] || { echo "the blocks of a $size-byte file take $blocks KiB, more than $most"; failed=1; }
done

# Room for everything a small file's run maps, and not for a large file's
# blocks: halfway between the two.
small_peak=$(paused small fifo VmPeak)
big_size=$(paused big fifo VmSize)
limit=$(((small_peak + big_size) / 2))
[ "$big_size" -gt "$small_peak" ] ||
  { echo "a large file's run maps $big_size KiB, no more than a small one's $small_peak KiB"; failed=1; }

printf 'old contents\n' >out
printf 'old contents\n' >wanted
status=0
(ulimit -v "$limit" && exec "$program" big out) 2>err || status=$?
printf "ERROR: scenetrim could not read file 'big'\nbig: Cannot allocate memory\n" >wanted_err
# shellcheck disable=SC2015 # a failure unless both hold
[ "$status" = 255 ] && cmp -s err wanted_err ||
  { printf 'short of memory (%s KiB): status %s, standard error:\n' "$limit" "$status"; cat err; failed=1; }
cmp -s out wanted || { echo "short of memory, the output was touched"; failed=1; }

status=0
(ulimit -v "$limit" && exec "$program" small out) 2>err || status=$?
printf '0xdb0ace00 21   # header\nsmall\n' >wanted
# shellcheck disable=SC2015 # a failure unless both hold
[ "$status" = 0 ] && cmp -s out wanted ||
  { printf 'a small file under the limit (%s KiB): status %s, standard error:\n' "$limit" "$status"; cat err; failed=1; }
exit "$failed"
