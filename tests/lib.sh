# shellcheck shell=bash
# Sourced first by every shell test, as `source "$(dirname "$0")/lib.sh"`:
# what the tests share, so that each says only what it tests.
#
#   test_name              the script's file name; every message of this file
#                          begins with it
#   skip WHY               ends the test as skipped: one line, "NAME: skipped:
#                          WHY", and status 77, which CTest counts as a skip
#                          (SKIP_RETURN_CODE). Under CI (CI=true) nothing is
#                          skipped: the same line says so and the test fails.
#   skip_part WHAT WHY     the same for a part of the test, which goes on; under
#                          CI the test fails at its end
#   needs_root WHY         skips the test unless it runs as root
#   in_mount_namespace WHY ARG...
#                          runs the script again, with ARGs, in a mount
#                          namespace of its own, whose mounts end with it; or
#                          skips the test where none can be had
#   needs COMMAND:PACKAGE...
#                          fails the test when a command is missing
#   fail WHAT PROBLEM...   reports a failed case; the test goes on, and
#                          `finish` ends it with status 1
#   temporaries FOLDER     the program's temporary files left below FOLDER
#   old_or_whole FILE NEW [OLD]
#                          FILE is absent, NEW's whole copy, or (given) OLD
#   check PLACEMENT CASE WHAT...
#                          the problems of a converted tree, one a line
set -euo pipefail
test_name=${0##*/}
failed=0

# Set when a part was skipped under CI, which fails the test at its end.
skipped_under_ci=0

skip() {
  if [ "${CI:-}" = true ]; then
    echo "$test_name: skipped: $1; under CI nothing is skipped"
    exit 1
  fi
  echo "$test_name: skipped: $1"
  exit 77
}

skip_part() {
  if [ "${CI:-}" = true ]; then
    echo "$test_name: skipped: $1: $2; under CI nothing is skipped"
    skipped_under_ci=1
  else
    echo "$test_name: skipped: $1: $2"
  fi
}

needs_root() {
  [ "$(id -u)" -eq 0 ] || skip "needs root: $1"
}

needs() {
  local need
  for need in "$@"; do
    command -v "${need%%:*}" >/dev/null ||
      { echo "$test_name: ${need%%:*} is missing (Debian package ${need#*:}; ./setup.sh test)"; exit 1; }
  done
}

# As root the namespace is a mount namespace alone; a normal user is mapped
# to root in a user namespace of its own, whose root may mount a tmpfs or
# bind a file. None is to be had for a normal user where user namespaces are
# not allowed, nor for anyone in a chroot whose root is no mount point. The
# variable that marks the second run names the script, so that a test run
# from another one still makes its own namespace.
in_mount_namespace() {
  local why=$1 as_root=() reason
  shift
  if [ "${SCENETRIM_TEST_UNSHARED:-}" = "$0" ]; then
    # Mounts made in the namespace that was to be left would outlive the test.
    [ "$(readlink /proc/self/ns/mnt)" != "${SCENETRIM_TEST_LEFT:-}" ] ||
      { echo "$test_name: runs again in the mount namespace it was to leave"; exit 1; }
    return 0
  fi
  needs unshare:util-linux
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  reason=$(unshare --mount "${as_root[@]}" true 2>&1) ||
    skip "needs a mount namespace of its own, $why, and none is to be had here (${reason:-unshare failed})"
  exec env SCENETRIM_TEST_UNSHARED="$0" SCENETRIM_TEST_LEFT="$(readlink /proc/self/ns/mnt)" \
    unshare --mount "${as_root[@]}" bash "$0" "$@"
}

fail() {
  echo "$1:"
  printf '  %s\n' "${@:2}"
  failed=1
}

finish() {
  [ "$skipped_under_ci" -eq 0 ] || failed=1
  exit "$failed"
}

temporaries() { find "$1" -name '.*.scenetrim-*' -printf '%P\n'; }

old_or_whole() {
  [ ! -e "$1" ] || cmp -s "$1" "$2" || { [ -n "${3:-}" ] && cmp -s "$1" "$3"; }
}

# check PLACEMENT CASE WHAT...: the problems of the tree below the folder
# CASE after a run, one a line. The caller sets `dir` (where the inputs are,
# each beside its conversion, INPUT.expected), `good` (the names of the
# files to convert), `input_of` and `mode_of` (each one's input and mode),
# and, where the copies' modes are to be checked, `copy_umask` (the umask
# of the runs); it defines copy_of PLACEMENT NAME (where the copy of NAME
# goes, below CASE; PLACEMENT in-place is the file itself, in CASE/tree) and
# may define check_more PLACEMENT CASE WHAT, for what else its tree holds.
#   finished  every good file converted right; of a copy, its input as it
#             was; in place, its mode kept; a copy's mode the input's less
#             copy_umask, where that is set
#   whole     every final name holds its old file (in place) or its whole
#             copy, or is absent
#   clean     no temporary file
# shellcheck disable=SC2154 # dir, good, input_of and mode_of are the caller's
check() {
  local placement=$1 case=$2 what name copy expected input mode
  shift 2
  for what in "$@"; do
    for name in "${good[@]}"; do
      copy=$case/$(copy_of "$placement" "$name")
      input=$dir/${input_of[$name]}
      expected=$input.expected
      case $what in
        finished)
          cmp -s "$copy" "$expected" || echo "'$name' was not converted right"
          [ "$placement" = in-place ] || cmp -s "$case/tree/$name" "$input" || echo "'$name' changed"
          mode=${mode_of[$name]}
          if [ "$placement" != in-place ] && [ -n "${copy_umask:-}" ]; then
            mode=$(printf '%o' $((8#$mode & ~8#$copy_umask & 8#777)))
          elif [ "$placement" != in-place ]; then
            mode=
          fi
          if [ -n "$mode" ] && [ -e "$copy" ] && [ "$(stat -c %a "$copy")" != "$mode" ]; then
            echo "'$name' has mode $(stat -c %a "$copy"), not $mode"
          fi
          ;;
        whole)
          [ "$placement" = in-place ] || input=
          old_or_whole "$copy" "$expected" "$input" || echo "'$name' is neither its old file nor its whole copy"
          ;;
      esac
    done
    [ "$what" != clean ] || temporaries "$case" | sed 's/^/left: /'
    if declare -F check_more >/dev/null; then
      check_more "$placement" "$case" "$what"
    fi
  done
}
