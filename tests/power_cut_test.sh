#!/usr/bin/env bash
# Cuts the power under the batch mode at every point of its run and checks
# what a reboot finds: every name holds its whole old file or its whole new
# copy, and after a run that ended with status 0, every copy is there and
# nothing else is.
#
#   power_cut_test.sh POWER_CUT_FS SCENETRIM [PROGRAM]
#
# POWER_CUT_FS is the test's disk (tests/power_cut_fs.cpp: a FUSE file
# system serving one image file, which logs every write and flush the
# kernel makes to it); SCENETRIM the program, whose two-operand form makes
# the expected copy of each file on a plain file system; PROGRAM the batch
# to cut under (by default SCENETRIM itself).
#
# The stack: the disk's image under a loop device, an ext4 on that, mounted
# with noauto_da_alloc so that ext4 does not flush a file's data on its own
# when a rename replaces another (which would hide a missing flush), and a
# long commit interval, so that only the program's own flushes commit the
# journal and each run's log is the same. The batch runs over a small tree
# there; then for each point of the log, the image a cut there leaves is
# made from the log (power_cut_fs cut), mounted, which replays the journal
# as after a reboot, and checked. A cut keeps the flushed writes and, of
# those after the last flush, all in order, or a seeded choice of them (a
# disk that writes its cache out in any order).
#
# First the test checks itself with stand-ins of the batch
# (tests/power_cut_standins/batch.sh): the sound one must pass, one that
# renames before it flushes and one that writes into the final name must
# each fail. Then, if PROGRAM knows --in-place (a probe run tells), it runs
# the real batch in each mode, and once with --no-sync, which must lose
# copies to a cut; if not, it says so and ends after its self-check.
#
# Needs root, for the mounts and the loop devices; the mounts are made in a
# mount namespace of the test's own, each loop device goes with the mount it
# carries, and the disk's daemon with the test. For a normal user it is
# skipped (status 77), but never under CI.
source "$(dirname "$0")/lib.sh"
fs_helper=$(realpath "$1")
scenetrim=$(realpath "$2")
program=$(realpath "${3:-$2}")
standins=$(cd "$(dirname "$0")/power_cut_standins" && pwd)

needs_root "it mounts a FUSE file system and an ext4 on a loop device"
for need in unshare:util-linux losetup:mount mkfs.ext4:e2fsprogs sha1sum:coreutils; do
  command -v "${need%%:*}" >/dev/null || skip "${need%%:*} is missing (Debian package ${need#*:}; ./setup.sh test)"
done
for device in /dev/fuse /dev/loop-control; do
  [ -c "$device" ] || skip "there is no $device on this machine"
done
in_mount_namespace "for its disks' mounts" "$@"

work=$(mktemp -d)
# Everything the test makes is under $work, on a tmpfs of this namespace.
mount -t tmpfs -o size=512m power_cut_test "$work"
daemons=()
cleanup() {
  set +e
  # The tries still running (when the test is cut short), then their mounts,
  # which their disks' daemons end with.
  for running in $(jobs -pr); do kill "$running" 2>/dev/null; done
  wait
  for mounted in "$work"/try-*/ext4 "$work"/try-*/fuse; do umount -q "$mounted" 2>/dev/null; done
  for daemon in "${daemons[@]}"; do kill "$daemon" 2>/dev/null && wait "$daemon"; done
  umount -q "$work"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
mkdir "$work/plain"
mount_options=noauto_da_alloc,commit=600
# Each try (a batch under every cut, below) has a folder of its own, $here:
# its disk's mount points, its log, its images and its reports.
here=$work

# Mounts the ext4 image $1 at $here/ext4 through a loop device that goes
# with the mount (mount's own, set to clear itself), so that no loop device
# outlives the test, however it ends.
mount_image() {
  mount -t ext4 -o "loop,$mount_options" -- "$1" "$here/ext4"
}

# The tree: a few dozen scene files of a few KiB in four folders, one with
# a blank in its name; each file's copy is shorter than the file.
names=()
make_tree() {
  local root=$1 i folder lines
  mkdir -p "$root/tree/models" "$root/tree/two words" "$root/tree/models/deep"
  for i in $(seq 1 36); do
    case $((i % 3)) in
      0) folder=tree ;;
      1) folder=tree/models ;;
      2) folder="tree/two words" ;;
    esac
    [ $((i % 9)) -ne 8 ] || folder=tree/models/deep
    names+=("$folder/scene $i.txt")
    lines=$((1 + i % 5))
    {
      cat "$root/../example"
      for ((; lines > 0; lines--)); do tail -n +4 "$root/../example"; done
      echo "# file $i"
    } >"$root/${names[-1]}"
  done
}
cp "$(dirname "$0")/../examples/scene.txt" "$work/example"
make_tree "$work/plain"
# What each name may hold: its old bytes, or its copy.
declare -A old new
for name in "${names[@]}"; do
  old[$name]=$(sha1sum <"$work/plain/$name")
  "$scenetrim" "$work/plain/$name" "$work/copy"
  new[$name]=$(sha1sum <"$work/copy")
  [ "${old[$name]}" != "${new[$name]}" ] || { echo "the copy of $name is the file itself"; exit 1; }
done
rm "$work/copy"
# The disk as it is before each run: a journalled ext4 holding the tree, its
# inode tables and journal written out now, so that no lazy initialisation
# writes behind the program's back.
truncate -s 16M "$work/mkfs.img"
mkfs.ext4 -q -F -b 4096 -N 512 -E lazy_itable_init=0,lazy_journal_init=0,nodiscard -d "$work/plain" "$work/mkfs.img"
# Kept sparse, so that making the image of a cut copies little.
cp --sparse=always "$work/mkfs.img" "$work/base.img"
rm "$work/mkfs.img"

# The destination of name $2 in mode $1.
destination() {
  case $1 in
    --in-place) printf '%s' "$2" ;;
    --suffix=*) printf '%s' "$2${1#--suffix=}" ;;
    --target-directory=*) printf '%s' "${1#--target-directory=}/$2" ;;
  esac
}

# The destination of each name in mode $1, in $finals, and the paths a
# cut is checked on, in $paths.
finals=() paths=()
set_mode() {
  local name
  finals=() paths=()
  for name in "${names[@]}"; do
    finals+=("$(destination "$1" "$name")")
    paths+=("$name")
    [ "${finals[-1]}" = "$name" ] || paths+=("${finals[-1]}")
  done
}

# Checks the tree mounted at $here/ext4 after a cut, in the mode of
# set_mode; with $1 = ended, as after a run that ended with status 0. Prints
# what is wrong.
check_tree() {
  local finished=${1:-} i name final sum line
  declare -A found=()
  # One sha1sum for the tree; -z lists names as they are.
  while IFS= read -r -d '' line; do
    found[${line#*  }]="${line%%  *}  -"
  done < <(cd "$here/ext4" && { sha1sum -z -- "${paths[@]}" 2>/dev/null || true; })
  for i in "${!names[@]}"; do
    name=${names[i]} final=${finals[i]}
    sum=${found[$final]:-missing}
    if [ "$final" != "$name" ] && [ "${found[$name]:-missing}" != "${old[$name]}" ]; then
      echo "$name: the original changed"
    fi
    if [ "$finished" = ended ]; then
      [ "$sum" = "${new[$name]}" ] || echo "$final: not its whole copy after the run ended with status 0"
    elif [ "$final" = "$name" ]; then
      [ "$sum" = "${old[$name]}" ] || [ "$sum" = "${new[$name]}" ] || echo "$final: neither the old file nor the whole copy"
    else
      [ "$sum" = missing ] || [ "$sum" = "${new[$name]}" ] || echo "$final: there, but not the whole copy"
    fi
  done
  if [ "$finished" = ended ]; then
    # Nothing but the files and their copies: no temporary file left.
    local expected listed
    expected=$(printf '%s\n' "${paths[@]}" | sort)
    listed=$(cd "$here/ext4" && find . -path ./lost+found -prune -o -type f -printf '%P\n' | sort)
    [ "$expected" = "$listed" ] ||
      diff <(printf '%s\n' "$expected") <(printf '%s\n' "$listed") | sed -n 's/^> /left behind: /p'
  fi
}

# Runs the batch command "$@" over the tree on the logging disk; leaves the
# log in $here/run.log, the number of its records when the batch ended in
# $ended and its status in $status.
run_logged() {
  local mode=$1 pid ready
  shift
  # The daemon says "ready" once its mount is made, through a FIFO, and
  # ends with the mount.
  rm -f "$here/ready"
  mkfifo "$here/ready"
  "$fs_helper" serve "$here/fuse" "$work/base.img" "$here/run.log" >"$here/ready" &
  pid=$!
  daemons+=("$pid")
  read -r ready <"$here/ready" || true
  [ "$ready" = ready ] || { echo "the disk's daemon did not start"; exit 1; }
  mount_image "$here/fuse/image"
  status=0
  (cd "$here/ext4" && "$@" "$mode" "${names[@]}") >"$here/run.out" 2>&1 || status=$?
  ended=$("$fs_helper" points "$here/run.log" | head -n 1)
  umount "$here/ext4"
  umount "$here/fuse"
  wait "$pid"
  daemons=()
}

# The points of the last run's log to cut at, blank-separated and framed by
# blanks: every one, or when there are more than $most_points, each flush,
# the point before it and then a sample of the rest, the same on each run.
most_points=200
choose_points() {
  local point
  declare -A chosen=()
  if [ "$ended" -lt "$most_points" ]; then
    echo " $(seq -s ' ' 0 "$ended") "
    return
  fi
  for point in $("$fs_helper" points "$here/run.log" | sed 1d); do
    [ "$point" -gt "$ended" ] || chosen[$point]=1 chosen[$((point - 1))]=1
  done
  RANDOM=20
  while [ "${#chosen[@]}" -lt "$most_points" ]; do
    chosen[$(((RANDOM * 32768 + RANDOM) % (ended + 1)))]=1
  done
  echo " ${!chosen[*]} "
}

# Mounts the image $here/cut.img as a reboot would, replaying the journal,
# and checks it with check_tree "$@"; prints what is wrong.
check_image() {
  if ! mount_image "$here/cut.img" 2>"$here/mount.err"; then
    echo "the file system does not mount: $(cat "$here/mount.err")"
  else
    check_tree "$@"
    umount "$here/ext4"
  fi
}

# Cuts the power at every point of the last run's log, in both ways a disk
# may keep its unflushed writes, and checks each; prints the failures, one
# a line, and last the number of cuts made. With $1 = first, stops at the
# first failure.
cut_everywhere() {
  local stop=${1:-} point last_flush=0 complaints seed cuts=0 failed=no chosen
  declare -A flush=()
  for point in $("$fs_helper" points "$here/run.log" | sed 1d); do flush[$point]=1; done
  chosen=$(choose_points)
  for ((point = 0; point <= ended; point++)); do
    [ -z "${flush[$point]:-}" ] || last_flush=$point
    [[ $chosen == *" $point "* ]] || continue
    # Right after a flush, or before any record, both ways keep the same.
    for seed in in-order $((point * 7919 + 1)); do
      [ "$seed" = in-order ] || [ "$last_flush" -ne "$point" ] || continue
      if [ "$seed" = in-order ]; then
        "$fs_helper" cut "$work/base.img" "$here/run.log" "$point" "$here/cut.img"
      else
        "$fs_helper" cut "$work/base.img" "$here/run.log" "$point" "$here/cut.img" "$seed"
      fi
      cuts=$((cuts + 1))
      complaints=$(check_image)
      if [ -n "$complaints" ]; then
        printf 'cut at record %s (%s): %s\n' "$point" "$seed" "${complaints//$'\n'/; }"
        failed=yes
        [ "$stop" != first ] || break 2
      fi
    done
  done
  # A cut right after a run that ended with status 0 keeps every copy.
  if [ "$status" -eq 0 ] && { [ "$failed" = no ] || [ "$stop" != first ]; }; then
    "$fs_helper" cut "$work/base.img" "$here/run.log" "$last_flush" "$here/cut.img"
    cuts=$((cuts + 1))
    complaints=$(check_image ended)
    [ -z "$complaints" ] || printf 'cut when the run ended: %s\n' "${complaints//$'\n'/; }"
  fi
  echo "$cuts"
}

# Runs one batch under every cut; $1: pass or fail, what is expected. A
# stand-in that must fail runs up to three times: the order in which the
# kernel writes a faulty stand-in's blocks back may hide its fault from
# every cut of one run (seen once in many runs with 44 records), and the
# self-check asks only that the cuts can find it out.
failures=0
try() {
  local expect=$1 label=$2 mode=$3 report cuts
  shift 3
  set_mode "$mode"
  for _ in 1 2 3; do
    run_logged "$mode" "$@"
    report=$(cut_everywhere "$([ "$expect" = fail ] && echo first)")
    cuts=$(tail -n 1 <<<"$report")
    report=$(sed '$d' <<<"$report")
    # shellcheck disable=SC2015 # tried again only while all three hold
    [ "$expect" = fail ] && [ -z "$report" ] && [ "$status" -eq 0 ] || break
  done
  if [ "$status" -ne 0 ]; then
    report+="${report:+$'\n'}the batch ended with status $status: $(cat "$here/run.out")"
  fi
  if [ "$expect" = pass ] && [ -n "$report" ]; then
    echo "FAIL: $label $mode: $ended records, $cuts cuts:"
    head -n 20 <<<"$report" | sed 's/^/  /'
    failures=$((failures + 1))
  elif [ "$expect" = fail ] && [ -z "$report" ]; then
    echo "FAIL: $label $mode: no cut of $ended records ($cuts cuts) found it out"
    failures=$((failures + 1))
  elif [ "$expect" = fail ]; then
    echo "ok: $label $mode: found out after $cuts cuts of $ended records: $(head -c 300 <<<"$report")"
  else
    echo "ok: $label $mode: $ended records, $cuts cuts, every name whole"
  fi
}

# The tries share nothing but the base image and the tree's sums: each runs
# in the background in a folder of its own, as many at a time as there are
# processors, and what they print is printed in order once all have ended.
# A line to print, or @FOLDER: the try whose report is FOLDER/report.
printed=()
tries=0
most_at_once=$(nproc)
declare -A ended_with_of=()  # the status of a try that ended while others were waited for
# side_by_side TRY-ARGUMENTS...: starts `try TRY-ARGUMENTS...`.
side_by_side() {
  local finished code
  while [ "$(jobs -pr | wc -l)" -ge "$most_at_once" ]; do
    finished=
    code=0
    wait -n -p finished || code=$?
    [ -z "$finished" ] || ended_with_of[$finished]=$code
  done
  tries=$((tries + 1))
  here=$work/try-$tries
  mkdir "$here" "$here/fuse" "$here/ext4"
  printed+=("@$here")
  (try "$@" >"$here/report" 2>&1) &
  echo "$!" >"$here/pid"
  here=$work
}

export SCENETRIM=$scenetrim
modes=(--in-place --suffix=.new --target-directory=out)
printed+=("self-check of the test with stand-ins of the batch:")
for mode in "${modes[@]}"; do
  side_by_side pass "sound stand-in" "$mode" bash "$standins/batch.sh" sound
done
side_by_side fail "stand-in that renames before it flushes" --in-place bash "$standins/batch.sh" rename-before-flush
side_by_side fail "stand-in that renames before it flushes" --suffix=.new bash "$standins/batch.sh" rename-before-flush
side_by_side fail "stand-in that writes into the final name" --in-place bash "$standins/batch.sh" partial

# The real batch, if the program has it: a probe on a file of the tmpfs. A
# program without it takes the option for the input's path and says it
# cannot open '--in-place'; any other failure of the probe is the batch's.
cp "$work/plain/${names[0]}" "$work/probe.txt"
probe=0
"$program" --in-place "$work/probe.txt" >"$work/probe.out" 2>&1 || probe=$?
if [ "$probe" -ne 0 ] && grep -q "'--in-place'" "$work/probe.out"; then
  printed+=("NOTE: $program does not know --in-place yet: only the self-check ran, not the batch")
elif [ "$probe" -ne 0 ] || [ "$(sha1sum <"$work/probe.txt")" != "${new[${names[0]}]}" ]; then
  printed+=("FAIL: $program --in-place on a file of a tmpfs: status $probe, $(sha1sum <"$work/probe.txt" | cut -c1-12) for $(cut -c1-12 <<<"${new[${names[0]}]}"): $(cat "$work/probe.out")")
  failures=$((failures + 1))
else
  printed+=("the batch of $program:")
  for mode in "${modes[@]}"; do
    side_by_side pass "$(basename "$program")" "$mode" "$program"
  done
  # Without its flushes the batch must lose copies to a cut: the test sees
  # the real program's durability, not only the stand-ins'.
  side_by_side fail "$(basename "$program") --no-sync" --in-place "$program" --no-sync
fi
# Each try's report, in order: its FAIL lines count, and so does a try that
# ended otherwise than by its own end (a command that failed under set -e).
for line in "${printed[@]}"; do
  if [[ $line != @* ]]; then
    echo "$line"
    continue
  fi
  folder=${line#@}
  pid=$(cat "$folder/pid")
  ended_with=${ended_with_of[$pid]:-0}
  [ -n "${ended_with_of[$pid]:-}" ] || wait "$pid" || ended_with=$?
  cat "$folder/report"
  failures=$((failures + $(grep -c '^FAIL' "$folder/report" || true)))
  if [ "$ended_with" -ne 0 ]; then
    echo "FAIL: the try of $folder ended with status $ended_with"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
