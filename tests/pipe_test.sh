#!/usr/bin/env bash
# scenetrim in a pipeline, through /dev/stdin and /dev/stdout: the rewrite
# comes through, a reader that goes away ends the run by SIGPIPE or, with
# SIGPIPE ignored, as a failed write, and a file-size limit does the same
# with SIGXFSZ. Lines written into a pipe come out before the writer closes it.
# Each pipeline's own status is read from PIPESTATUS, so pipefail stays off.
# Files are compared with cmp: a command substitution drops trailing line feeds.
set -eu
program=$1
source=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
seq 1 400000 >big  # far more than a pipe holds

failed=0
# expect WHAT STATUS WANTED-STATUS WANTED-ERR: checks the status, and that
# the file err holds exactly WANTED-ERR (printf's escapes allowed).
expect() {
  local what=$1 status=$2 wanted=$3
  printf '%b' "$4" >wanted_err
  if [ "$status" != "$wanted" ] || ! cmp -s err wanted_err; then
    printf '%s: status %s (expected %s), standard error:\n' "$what" "$status" "$wanted"
    cat err
    failed=1
  fi
}

# Both ends are pipes: the input must be read as one, not as a file.
# shellcheck disable=SC2002 # the first cat makes standard input a pipe
cat "$source/examples/scene.txt" | "$program" /dev/stdin /dev/stdout 2>err | cat >out
status=${PIPESTATUS[1]}
cmp -s out "$source/examples/scene.out.txt" || { echo "the rewrite through a pipe differs"; failed=1; }
expect "through a pipe" "$status" 0 ""

# A writer that pauses: what it wrote so far must come through, but for a
# line start that may still become a banner.
mkfifo fifo
"$program" fifo streamed 2>err &
exec 3>fifo
printf 'old header\nfirst\n#---------------------- GeoSet 1\nsecond\n#------' >&3
printf '0xdb0ace00 21   # header\nfirst\n#---------------------- GeoSet 1\nsecond\n' >wanted
for _ in $(seq 100); do
  cmp -s streamed wanted && break
  sleep 0.1
done
cmp -s streamed wanted || { echo "a paused writer's lines were held back:"; cat streamed; failed=1; }
printf -- '-- Tex\n' >&3
exec 3>&-
status=0
wait $! || status=$?
expect "a paused writer" "$status" 0 ""
printf '#-------- Tex\n' >>wanted
cmp -s streamed wanted || { echo "the streamed rewrite lost its end:"; cat streamed; failed=1; }

"$program" /dev/stdin /dev/stdout <big 2>err | head -c 100 >/dev/null
expect "reader gone" "${PIPESTATUS[0]}" 141 ""

(trap '' PIPE && exec "$program" /dev/stdin /dev/stdout) <big 2>err | head -c 100 >/dev/null
expect "reader gone, SIGPIPE ignored" "${PIPESTATUS[0]}" 255 \
  "ERROR: scenetrim could not write file '/dev/stdout'\n/dev/stdout: Broken pipe\n"

status=0
(ulimit -f 1 && exec "$program" big out) 2>err || status=$?
expect "file-size limit" "$status" 153 ""

status=0
(ulimit -f 1 && trap '' XFSZ && exec "$program" big out) 2>err || status=$?
expect "file-size limit, SIGXFSZ ignored" "$status" 255 "ERROR: scenetrim could not write file 'out'\nout: File too large\n"
[ "$(stat -c %s out)" = 1024 ] || { echo "the output under a file-size limit is not 1024 bytes"; failed=1; }
exit "$failed"
