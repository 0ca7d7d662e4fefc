# shellcheck shell=bash disable=SC2154 # writer_cpu and writer_conv are set by the bench that sources it
# The concurrent writer of the flush benches, sourced by them:
#   start_writer FILE   starts dd writing 3000 MiB to FILE in the background,
#                       on core $writer_cpu, with conv=$writer_conv unless
#                       that is empty; returns once dd has written 256 MiB
#   stop_writer FILE    waits for dd to end (a failed dd ends the bench) and
#                       removes FILE
# $writer is dd's process while it runs, 0 otherwise (for the bench's trap).
writer=0
start_writer() {
  local size=0
  rm -f "$1"
  taskset -c "$writer_cpu" dd if=/dev/zero of="$1" bs=1M count=3000 ${writer_conv:+conv=$writer_conv} \
    status=none &
  writer=$!
  while [ "$size" -lt $((256 << 20)) ] && kill -0 "$writer" 2>/dev/null; do
    size=$(stat -c %s "$1" 2>/dev/null || echo 0)
  done
}
stop_writer() {
  wait "$writer" || {
    echo "the writer failed" >&2
    exit 1
  }
  writer=0
  rm -f "$1"
}
