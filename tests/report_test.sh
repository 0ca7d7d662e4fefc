#!/usr/bin/env bash
# Each failure report leaves in one write, so that the reports of runs that
# share a standard error never mix. Runs the program under strace on every
# kind of failure and checks that standard error got exactly one write, and
# that it held the whole report.
source "$(dirname "$0")/lib.sh"
program=$1
needs strace:strace
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'old header\nline\n' >in
printf '0xdb0ace00 21   # header\nline\n' >converted
mkdir sub
# A sanitizer's leak check cannot run under ptrace; a build without one
# ignores this.
export ASAN_OPTIONS=detect_leaks=0

one_write() {
  local expected=$1
  shift
  local status=0
  strace -f -qq -e trace=write,writev -e signal=none -s 65536 -o trace "$program" "$@" 2>err || status=$?
  local writes
  writes=$(grep -cE '^([0-9]+ +)?(write|writev)\(2,' trace || true)
  if [ "$status" != 255 ] || [ "$(cat err)" != "$(printf '%b' "$expected")" ] || [ "$writes" != 1 ]; then
    echo "scenetrim $*: status $status, $writes writes to standard error:"
    cat err
    grep -E '\(2,' trace || true
    failed=1
  fi
}

one_write 'Usage: '"$program"' infile outfile\n'
one_write 'Usage: '"$program"' infile outfile\n\nERROR: scenetrim takes two operands; extra operand '"'x'" in out x
one_write "ERROR: scenetrim could not open file 'missing'\nmissing: No such file or directory" missing out
one_write "ERROR: scenetrim could not open file 'sub'\nsub: Is a directory" sub out
one_write "ERROR: scenetrim input file 'in' and output file './in' are the same file" in ./in
one_write "ERROR: scenetrim input file 'converted' is already converted" converted out
one_write "ERROR: scenetrim could not create file 'sub/none/out'\nsub/none/out: No such file or directory" in sub/none/out
one_write "ERROR: scenetrim could not write file '/dev/full'\n/dev/full: No space left on device" in /dev/full
one_write "ERROR: scenetrim could not read file '/proc/self/mem'\n/proc/self/mem: Input/output error" /proc/self/mem out
finish
