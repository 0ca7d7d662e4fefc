#!/usr/bin/env bash
# The batch at the edges of its machine and of its names: signals while it
# waits for its list or for standard error, a standard error whose reader
# went away, a nearly full disk, few descriptors, names near PATH_MAX, copies
# that are no copies, names that hold control characters, and sparse files.
# Each table row is one case.
#
# Usage: batch_limits_test.sh PROGRAM SIGNAL_SHIM SOURCE [full-disk]
# The signal shim stands for a file system without unnamed files
# (SCENETRIM_NO_TMPFILE). With full-disk, the test runs the nearly full
# disk's cases alone, whose small file systems are made in a mount
# namespace of the test's own; the others need none.
source "$(dirname "$0")/lib.sh"
part=${4:-}
[ "$part" != full-disk ] || in_mount_namespace "for its small file systems" "$@"
program=$(realpath "$1")
signal_shim=$(realpath "$2")
source=$(cd "$3" && pwd)
needs perl:perl script:bsdutils
# The shim loads beside a sanitizer's runtime.
export ASAN_OPTIONS=verify_asan_link_order=0
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"

dir=$(mktemp -d)
trap 'umount -q "$dir/small-fs" 2>/dev/null || true; rm -rf "$dir"' EXIT
make_scenes "$source" "$dir"
# A scene of 100 records, about 180 KB: 30 of them fill the small disk.
{
  echo '0x00000000 20   # header'
  for ((record = 0; record < 100; record++)); do
    sed -n '4,$p' "$source/examples/scene.txt"
  done
} >"$dir/medium"
for input in small medium large; do
  "$program" "$dir/$input" "$dir/$input.expected"
done


# watched LIMIT PIDFILE OUTCOME COMMAND...: runs COMMAND and writes to
# OUTCOME how it ended, as its parent sees it: "exited N" or "killed by
# signal N" (bash's status tells neither from the other), or "still running
# after LIMIT s", when it is then killed. Its process id goes to PIDFILE as
# it starts. SIGINT, SIGTERM, SIGHUP and SIGPIPE are as a terminal leaves
# them (not ignored, as bash leaves SIGINT for a command run with &).
# shellcheck disable=SC2016 # perl's variables, not the shell's
watcher='
use strict;
use POSIX ();
my ($limit, $pid_file, $outcome_file, @command) = @ARGV;
my $pid = fork() // die "fork: $!";
if ($pid == 0) {
  $SIG{$_} = "DEFAULT" for qw(INT TERM HUP PIPE);
  exec { $command[0] } @command or POSIX::_exit(127);
}
open(my $ids, ">", "$pid_file.new") or die; print $ids "$pid\n"; close $ids;
rename("$pid_file.new", $pid_file) or die;
my $outcome = "still running after $limit s";
for (my $tick = 0; $tick < $limit * 100; ++$tick) {
  if (waitpid($pid, POSIX::WNOHANG()) == $pid) {
    $outcome = POSIX::WIFEXITED($?) ? "exited " . POSIX::WEXITSTATUS($?) : "killed by signal " . POSIX::WTERMSIG($?);
    last;
  }
  select(undef, undef, undef, 0.01);
}
if ($outcome =~ /^still/) { kill("KILL", $pid); waitpid($pid, 0); }
open(my $out, ">", $outcome_file) or die; print $out "$outcome\n"; close $out;
'
watched() { perl -e "$watcher" "$@"; }

# asleep PID: every thread of PID sleeps, and one of them waits for a pipe,
# for a FIFO's other end or in poll: the program waits, and nothing else
# can move it on.
asleep() {
  local task state wchan waits=no
  [ -d "/proc/$1/task" ] || return 1
  for task in /proc/"$1"/task/*; do
    state=$(sed 's/.*) //' "$task/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ "$state" = S ] || return 1
    wchan=$(cat "$task/wchan" 2>/dev/null) || return 1
    # "0": a kernel that does not tell.
    [[ $wchan != *pipe* && $wchan != *partner* && $wchan != *fifo* && $wchan != *poll* && $wchan != *select* &&
      $wchan != 0 ]] || waits=yes
  done
  [ "$waits" = yes ]
}
# wait_asleep PIDFILE OUTCOME: waits, bounded, until the process whose id
# PIDFILE gets has been seen asleep twice in a row. False when it never was,
# or ended first.
wait_asleep() {
  local tick pid="" seen=0
  for ((tick = 0; tick < 500 && seen < 2; tick++)); do
    [ ! -e "$2" ] || return 1
    [ -n "$pid" ] || pid=$(cat "$1" 2>/dev/null) || true
    if [ -n "$pid" ] && asleep "$pid"; then
      seen=$((seen + 1))
    else
      seen=0
    fi
    sleep 0.02
  done
  [ "$seen" -eq 2 ]
}

# only_standard: closes every descriptor of this shell but the standard
# ones, so that a program it starts has no other, whatever the test holds.
only_standard() {
  local fd
  for fd in /proc/"$BASHPID"/fd/*; do
    fd=${fd##*/}
    [ "$fd" -le 2 ] || [ "$fd" -eq 255 ] || eval "exec $fd>&-"
  done
}
# --- a nearly full disk ------------------------------------------------------
# In place, a group holds old files and their copies at once. On a disk with
# room for the files and a few copies more, a copy that finds no room makes
# its job publish the group, which frees the old files, and is tried once
# more; one that finds no room even then is reported, once.
#  files, in order             room beyond them, in copies of medium  reported
nearly_full_disk() {
  space_rows=(
    "medium*30                  8                                       -"
    "medium*10,large*1,medium*10 4                                      large.scene"
  )
  pages() { echo $((($(stat -c %s "$1") + 4095) / 4096)); }
  mkdir "$dir/small-fs"
  for row in "${space_rows[@]}"; do
    read -r files room reported <<<"$row"
    IFS=, read -ra parts <<<"$files"
    names=()
    declare -A input_of=()
    size=$((room * $(pages "$dir/medium.expected")))
    for part in "${parts[@]}"; do
      for ((i = 0; i < ${part#*\*}; i++)); do
        input=${part%\**}
        name=$input.scene
        [ "$input" = large ] || name=m$(printf '%02d' "${#names[@]}").scene
        names+=("$name")
        input_of[$name]=$input
        size=$((size + $(pages "$dir/$input")))
      done
    done
    mount -t tmpfs -o size=$((size * 4096)) tmpfs "$dir/small-fs"
    for name in "${names[@]}"; do cp "$dir/${input_of[$name]}" "$dir/small-fs/$name"; done
    status=0
    (cd "$dir/small-fs" && "$program" --in-place --jobs=1 "${names[@]}" >"$dir/out" 2>"$dir/err") || status=$?
    problems=()
    expected_status=0
    [ "$reported" = - ] || expected_status=255
    [ "$status" -eq "$expected_status" ] || problems+=("status $status, not $expected_status")
    if [ "$reported" = - ]; then
      [ ! -s "$dir/err" ] || problems+=("it reported: $(head -n 4 "$dir/err")")
    elif [ "$(wc -l <"$dir/err")" -ne 2 ] || ! head -n 1 "$dir/err" | grep -qE "^ERROR: scenetrim could not (write|create) file '$reported'\$" ||
      [ "$(tail -n 1 "$dir/err")" != "$reported: No space left on device" ]; then
      problems+=("the report: $(head -n 4 "$dir/err")")
    fi
    unconverted=()
    for name in "${names[@]}"; do
      if [ "$name" = "$reported" ]; then
        cmp -s "$dir/small-fs/$name" "$dir/${input_of[$name]}" || problems+=("$name changed")
      else
        cmp -s "$dir/small-fs/$name" "$dir/${input_of[$name]}.expected" || unconverted+=("$name")
      fi
    done
    [ "${#unconverted[@]}" -eq 0 ] || problems+=("${#unconverted[@]} not converted: ${unconverted[*]}")
    [ -z "$(temporaries "$dir/small-fs")" ] || problems+=("temporaries left: $(temporaries "$dir/small-fs")")
    [ "${#problems[@]}" -eq 0 ] || fail "in place, a nearly full disk: $files, room for $room copies more" "${problems[@]}"
    umount "$dir/small-fs"
  done
}
if [ "$part" = full-disk ]; then
  nearly_full_disk
  finish
fi

# --- signals while the batch waits ----------------------------------------
# It waits for its list (a FIFO that no writer has opened yet, or whose
# writer pauses after one name) or for standard error (a pipe that nobody
# reads, full): the signal, sent once it is seen waiting, stops it at once,
# with 128 + the signal. The rows run side by side, so that a program that
# never stops costs the time limit once.
#  waits for       signal
signal_rows=(
  "unopened-list   15"
  "unopened-list   1"
  "paused-list     15"
  "paused-list     2"
  "full-stderr     15"
  "full-stderr     2"
)
# 1000 names of no file, of 100 bytes: their reports fill a pipe.
missing_name=$(printf 'm%.0s' {1..94}).scene
declare -A watcher_of held_of
for row in "${signal_rows[@]}"; do
  read -r waits signal <<<"$row"
  case=$dir/signal-$waits-$signal
  mkdir -p "$case"
  cp "$dir/small" "$case/a.scene"
  cp "$dir/small" "$case/b.scene"
  mkfifo "$case/list"
  command=("$program" --in-place --jobs=1 --files0-from=list)
  # The FIFO that the test holds is opened read and write, so that the open
  # waits for no other end; the test never reads it. Standard error is a
  # file, or that FIFO.
  held=$case/err
  stderr=$case/err
  case $waits in
    paused-list) held=$case/list ;;
    full-stderr)
      mkfifo "$case/err"
      for ((i = 0; i < 1000; i++)); do printf '%s\0' "$missing_name"; done >"$case/names"
      printf 'a.scene\0' >>"$case/names"
      command=("$program" --in-place --jobs=1 --files0-from=names)
      ;;
  esac
  exec {held_fd}<>"$held"
  held_of[$row]=$held_fd
  [ "$waits" != paused-list ] || printf 'a.scene\0' >&"$held_fd"
  (exec 2>"$stderr" && only_standard && cd "$case" && watched 10 "$case/pid" "$case/outcome" "${command[@]}") &
  watcher_of[$row]=$!
done
declare -A problems_of
for row in "${signal_rows[@]}"; do
  read -r waits signal <<<"$row"
  case=$dir/signal-$waits-$signal
  if [ "$waits" = paused-list ]; then
    # The name given is converted, and published, before the wait.
    for ((tick = 0; tick < 500; tick++)); do
      ! cmp -s "$case/a.scene" "$dir/small.expected" || break
      sleep 0.02
    done
  fi
  if wait_asleep "$case/pid" "$case/outcome"; then
    kill -s "$signal" "$(cat "$case/pid")"
  else
    problems_of[$row]="never seen waiting"
  fi
done
for row in "${signal_rows[@]}"; do
  read -r waits signal <<<"$row"
  case=$dir/signal-$waits-$signal
  problems=()
  [ -z "${problems_of[$row]:-}" ] || problems+=("${problems_of[$row]}")
  wait "${watcher_of[$row]}" || true
  held_fd=${held_of[$row]}
  exec {held_fd}>&-
  outcome=$(cat "$case/outcome")
  [ "$outcome" = "exited $((128 + signal))" ] || problems+=("$outcome, not exited $((128 + signal))")
  case $waits in
    paused-list) cmp -s "$case/a.scene" "$dir/small.expected" || problems+=("a.scene not converted") ;;
    full-stderr) cmp -s "$case/a.scene" "$dir/small" || problems+=("a.scene changed") ;;
  esac
  cmp -s "$case/b.scene" "$dir/small" || problems+=("b.scene changed")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "signal $signal while it waits: $waits" "${problems[@]}"
done

# --- a standard error whose reader went away -------------------------------
# The batch stops as a signal stops it: no file started after the failed
# report, no temporary file, every name whole, and status 141 given by exit,
# not by a SIGPIPE that kills it. "closed": a FIFO whose reader closed
# before the run; "head": 2>&1 | head -c1 after reports of 2000 names of no
# file, more than a pipe holds, so that the reader goes while some are still
# to come.
#  stderr  placement  files    options     names, in order      never started
broken_rows=(
  "closed|in-place|unnamed|-|a.scene missing.scene b.scene c.scene|b.scene c.scene"
  "closed|in-place|named|-|a.scene missing.scene b.scene c.scene|b.scene c.scene"
  "closed|suffix|unnamed|-|missing.scene a.scene b.scene c.scene|a.scene b.scene c.scene"
  "closed|target|unnamed|--progress|a.scene b.scene c.scene|"
  "head|suffix|unnamed|-|2000-missing a.scene b.scene|a.scene b.scene"
  "head|in-place|named|-|2000-missing a.scene b.scene|a.scene b.scene"
)
declare -A copy_suffix=([in-place]="" [suffix]=".t" [target]="")
declare -A copy_folder=([in-place]="" [suffix]="" [target]="out/")
declare -A placement_options=([in-place]="--in-place" [suffix]="--suffix=.t" [target]="--target-directory=out")
# copy_in CASE PLACEMENT NAME: where the copy of NAME is.
copy_in() { echo "$1/${copy_folder[$2]}$3${copy_suffix[$2]}"; }
for row in "${broken_rows[@]}"; do
  IFS='|' read -r stderr placement files options names untouched <<<"$row"
  case=$dir/broken-$stderr-$placement-$files${options#-}
  mkdir -p "$case/out"
  for name in a b c; do cp "$dir/small" "$case/$name.scene"; done
  read -ra listed <<<"$names"
  for name in "${listed[@]}"; do
    if [ "$name" = 2000-missing ]; then
      for ((i = 0; i < 2000; i++)); do printf '%s\0' "$missing_name"; done
    else
      printf '%s\0' "$name"
    fi
  done >"$case/names"
  run_env=(env)
  [ "$files" = unnamed ] || run_env=(env LD_PRELOAD="$signal_shim" SCENETRIM_NO_TMPFILE=1)
  [ "$options" != - ] || options=
  # shellcheck disable=SC2206 # $options is an option or nothing
  command=("${run_env[@]}" "$program" "${placement_options[$placement]}" --jobs=1 $options --files0-from=names)
  rm -f "$dir/outcome"
  if [ "$stderr" = closed ]; then
    mkfifo "$case/err"
    # shellcheck disable=SC2094 # a FIFO's two ends
    exec 5<>"$case/err" 6>"$case/err"
    exec 5<&-
    (cd "$case" && watched 10 "$dir/pid" "$dir/outcome" "${command[@]}" 2>&6) || true
    exec 6>&-
  else
    (cd "$case" && watched 10 "$dir/pid" "$dir/outcome" "${command[@]}" 2>&1 | head -c1 >/dev/null) || true
  fi
  problems=()
  outcome=$(cat "$dir/outcome")
  [ "$outcome" = "exited 141" ] || problems+=("$outcome, not exited 141")
  for name in a.scene b.scene c.scene; do
    copy=$(copy_in "$case" "$placement" "$name")
    old=
    [ "$placement" != in-place ] || old=$dir/small
    old_or_whole "$copy" "$dir/small.expected" "$old" || problems+=("$name is neither its old file nor its whole copy")
  done
  read -ra untouched <<<"$untouched"
  for name in "${untouched[@]}"; do
    cmp -s "$case/$name" "$dir/small" || problems+=("$name changed")
    [ "$placement" = in-place ] || [ ! -e "$(copy_in "$case" "$placement" "$name")" ] || problems+=("$name has a copy")
  done
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, $files${options:+ $options}, standard error broken ($stderr)" "${problems[@]}"
done

# --- few descriptors -------------------------------------------------------
# The jobs and their groups fit the limit of open files: 200 small files in
# four folders all convert. At 17, the descriptors a job is left come to
# less than one copy's: the group still holds one.
#  limit    placement  jobs  names given as
descriptor_rows=(
  "16       in-place   8     operands"
  "17       in-place   8     operands"
  "16       in-place   32    list"
  "16       suffix     8     operands"
  "16       target     8     list"
)
for row in "${descriptor_rows[@]}"; do
  read -r limit placement jobs given <<<"$row"
  case=$dir/descriptors-$limit-$placement-$jobs
  names=()
  for folder in one two three four; do
    mkdir -p "$case/$folder"
    for ((i = 0; i < 50; i++)); do
      cp "$dir/small" "$case/$folder/$i.scene"
      names+=("$folder/$i.scene")
    done
  done
  mkdir -p "$case/out"
  printf '%s\0' "${names[@]}" >"$case/names"
  operands=("${names[@]}")
  [ "$given" = operands ] || operands=(--files0-from=names)
  status=0
  (
    cd "$case" && only_standard
    ulimit -n "$limit"
    exec "$program" "${placement_options[$placement]}" --jobs="$jobs" "${operands[@]}" >"$dir/out" 2>"$dir/err"
  ) || status=$?
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status, $(grep -c '^ERROR' "$dir/err") reports: $(head -n 2 "$dir/err")")
  left_over=0
  for name in "${names[@]}"; do
    cmp -s "$(copy_in "$case" "$placement" "$name")" "$dir/small.expected" || left_over=$((left_over + 1))
  done
  [ "$left_over" -eq 0 ] || problems+=("$left_over of ${#names[@]} not converted")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, --jobs=$jobs, names as $given, open files limit $limit" "${problems[@]}"
done

# The soft limit is raised to the hard one first: seen while the batch waits
# for the rest of its list.
case=$dir/descriptors-raised
mkdir -p "$case"
cp "$dir/small" "$case/a.scene"
mkfifo "$case/list"
exec {held_fd}<>"$case/list"
printf 'a.scene\0' >&"$held_fd"
(only_standard && cd "$case" && ulimit -S -n 16 &&
  watched 10 "$case/pid" "$case/outcome" "$program" --in-place --files0-from=list 2>"$dir/err") &
watching=$!
limits=unseen
! wait_asleep "$case/pid" "$case/outcome" || limits=$(awk '/^Max open files/ { print $4, $5 }' "/proc/$(cat "$case/pid")/limits")
exec {held_fd}>&-
wait "$watching" || true
problems=()
[ "$(cat "$case/outcome")" = "exited 0" ] || problems+=("$(cat "$case/outcome"): $(cat "$dir/err")")
read -r soft hard <<<"$limits"
[ -n "${hard:-}" ] && [ "$soft" = "$hard" ] || problems+=("soft and hard limits while it waits: $limits")
cmp -s "$case/a.scene" "$dir/small.expected" || problems+=("a.scene not converted")
[ "${#problems[@]}" -eq 0 ] || fail "in place, a soft limit of 16 open files" "${problems[@]}"

# --- names near PATH_MAX -----------------------------------------------------
# A path of 4078 to 4095 bytes, below 20 folders of 200 bytes, converts, in
# place, beside and into another tree; one of 4096 fails as too long.
#  placement  given     bytes  converts
long_rows=(
  "in-place   operand   4078   yes"
  "in-place   operand   4095   yes"
  "in-place   list      4095   yes"
  "suffix     operand   4095   yes"
  "target     list      4095   yes"
  "in-place   operand   4096   no"
  "suffix     list      4096   no"
)
folder_name=$(printf 'd%.0s' {1..200})
# deep BASE BYTES: makes below BASE the 20 folders and in them a file of
# small, and prints its path, BYTES long.
deep() {
  local path="" level leaf
  (
    cd "$1"
    for ((level = 0; level < 20; level++)); do
      mkdir -p "$folder_name" && cd "$folder_name"
    done
    leaf=$(printf 'f%.0s' $(seq $(($2 - 20 * 201 - 6)))).scene
    cp "$dir/small" "$leaf"
  )
  for ((level = 0; level < 20; level++)); do path+=$folder_name/; done
  printf '%s' "$path$(printf 'f%.0s' $(seq $(($2 - 20 * 201 - 6)))).scene"
}
# deep_cmp BASE PATH FILE: the file at PATH below BASE, reached a folder at a
# time, as it is too long a path to open, holds FILE.
deep_cmp() {
  (
    cd "$1" 2>/dev/null || exit 1
    path=$2
    while [[ $path == */* ]]; do
      cd "${path%%/*}" 2>/dev/null || exit 1
      path=${path#*/}
    done
    cmp -s "$path" "$3"
  )
}
for row in "${long_rows[@]}"; do
  read -r placement given bytes converts <<<"$row"
  case=$dir/long-$placement-$given-$bytes
  mkdir -p "$case/out"
  name=$(deep "$case" "$bytes")
  [ "${#name}" -eq "$bytes" ] || { fail "names near PATH_MAX" "the test made a path of ${#name} bytes, not $bytes"; continue; }
  operands=("$name")
  [ "$given" = operand ] || { printf '%s\0' "$name" >"$case/names" && operands=(--files0-from=names); }
  status=0
  (cd "$case" && "$program" "${placement_options[$placement]}" "${operands[@]}" >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  if [ "$converts" = yes ]; then
    [ "$status" -eq 0 ] || problems+=("status $status: $(sed 's/d\{200\}\//[folder]\//g' "$dir/err")")
    copy_base=$case/${copy_folder[$placement]}
    deep_cmp "$copy_base" "$name${copy_suffix[$placement]}" "$dir/small.expected" || problems+=("not converted")
    [ "$placement" = in-place ] || deep_cmp "$case" "$name" "$dir/small" || problems+=("the input changed")
  else
    [ "$status" -eq 255 ] || problems+=("status $status, not 255")
    [ "$(grep -c '^ERROR' "$dir/err")" -eq 1 ] && [ "$(tail -n 1 "$dir/err" | sed 's/.*: //')" = "File name too long" ] ||
      problems+=("the report: $(sed 's/d\{200\}\//[folder]\//g' "$dir/err")")
    deep_cmp "$case" "$name" "$dir/small" || problems+=("the input changed")
  fi
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left")
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, a path of $bytes bytes as $given" "${problems[@]}"
done

# --- what is at the copy's name already ------------------------------------
# Only a regular file that begins with the header line is a copy already
# there, and counts as skipped; anything else there is reported and left
# alone, and a destination that is the input itself is refused. One file
# named three times in place is converted once and then found converted.
#  name                        options                          files             there before     status  standard error (printf %b)   after (file=what it holds)
existing_rows=(
  "target_dot_is_the_input|--target-directory=. --jobs=1|a b c|-|255|ERROR: scenetrim input file 'a' and output file './a' are the same file\nERROR: scenetrim input file 'b' and output file './b' are the same file\nERROR: scenetrim input file 'c' and output file './c' are the same file\n|a=small b=small c=small"
  "unconverted_file_refused|--suffix=.t|a|a.t=small|255|ERROR: scenetrim could not create file 'a.t'\na.t: File exists\n|a=small a.t=small"
  "unconverted_file_refused_named|--suffix=.t|a|a.t=small|255|ERROR: scenetrim could not create file 'a.t'\na.t: File exists\n|a=small a.t=small"
  "folder_refused|--suffix=.t|a|a.t=folder|255|ERROR: scenetrim could not create file 'a.t'\na.t: File exists\n|a=small a.t=folder"
  "fifo_refused|--suffix=.t|a|a.t=fifo|255|ERROR: scenetrim could not create file 'a.t'\na.t: File exists\n|a=small a.t=fifo"
  "unconverted_file_in_the_tree_refused|--target-directory=out|a|out/a=small|255|ERROR: scenetrim could not create file 'out/a'\nout/a: File exists\n|a=small out/a=small"
  "earlier_copy_skipped|--suffix=.t --progress|a|a.t=small.expected|0|scenetrim: 0 converted, 0 already converted, 1 skipped, 0 failed\n|a=small a.t=small.expected"
  "earlier_copy_in_the_tree_skipped|--target-directory=out --progress|a|out/a=small.expected|0|scenetrim: 0 converted, 0 already converted, 1 skipped, 0 failed\n|a=small out/a=small.expected"
  "same_file_thrice_in_place|--in-place --progress --jobs=1|a a a|-|0|scenetrim: 1 converted, 2 already converted, 0 skipped, 0 failed\n|a=small.expected"
  "same_file_by_three_names_in_place|--in-place --progress --jobs=1|a ./a ../existing/a|-|0|scenetrim: 1 converted, 2 already converted, 0 skipped, 0 failed\n|a=small.expected"
)
case=$dir/existing
for row in "${existing_rows[@]}"; do
  IFS='|' read -r name options files before expected_status expected_err after <<<"$row"
  rm -rf "$case" && mkdir -p "$case/out"
  for file in a b c; do cp "$dir/small" "$case/$file"; done
  case $before in
    -) ;;
    *=folder) mkdir "$case/${before%=*}" ;;
    *=fifo) mkfifo "$case/${before%=*}" ;;
    *) cp "$dir/${before#*=}" "$case/${before%=*}" ;;
  esac
  run_env=(env)
  [[ $name != *_named ]] || run_env=(env LD_PRELOAD="$signal_shim" SCENETRIM_NO_TMPFILE=1)
  status=0
  # shellcheck disable=SC2086 # the options and files are words
  (cd "$case" && "${run_env[@]}" "$program" $options $files >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq "$expected_status" ] || problems+=("status $status, not $expected_status")
  [ "$(cat "$dir/err")" = "$(printf '%b' "$expected_err")" ] || problems+=("standard error: $(cat "$dir/err")")
  for file in $after; do
    case ${file#*=} in
      folder) [ -d "$case/${file%=*}" ] || problems+=("${file%=*} is no longer a folder") ;;
      fifo) [ -p "$case/${file%=*}" ] || problems+=("${file%=*} is no longer a FIFO") ;;
      *) cmp -s "$case/${file%=*}" "$dir/${file#*=}" || problems+=("${file%=*} is not ${file#*=}") ;;
    esac
  done
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left")
  [ "${#problems[@]}" -eq 0 ] || fail "$name" "${problems[@]}"
done

# --- names with control characters --------------------------------------------
# A name that holds a byte below 0x20 or 0x7f is shown as `ls
# --quoting-style=shell-escape` shows it, in the report's message and in its
# reason line, so that it cannot rewrite the terminal; other names as they
# are. Each is a file that is not there.
#  name (printf %b)|in the message|in the reason line
quoting_rows=$(
  cat <<'ROWS'
new\nline.scene|'new'$'\n''line.scene'|'new'$'\n''line.scene'
\x1b[2K\rscenetrim: 9 converted, 0 already converted, 0 skipped, 0 failed\n.scene|''$'\033''[2K'$'\r''scenetrim: 9 converted, 0 already converted, 0 skipped, 0 failed'$'\n''.scene'|''$'\033''[2K'$'\r''scenetrim: 9 converted, 0 already converted, 0 skipped, 0 failed'$'\n''.scene'
tab\there.scene|'tab'$'\t''here.scene'|'tab'$'\t''here.scene'
del\x7f.scene|'del'$'\177''.scene'|'del'$'\177''.scene'
two\r\n.scene|'two'$'\r\n''.scene'|'two'$'\r\n''.scene'
\x01.scene|''$'\001''.scene'|''$'\001''.scene'
it's\n.scene|'it'\''s'$'\n''.scene'|'it'\''s'$'\n''.scene'
it's.scene|'it's.scene'|it's.scene
grün dir/x.scene|'grün dir/x.scene'|grün dir/x.scene
ROWS
)
while IFS='|' read -r escaped message reason; do
  name=$(printf '%b.' "$escaped")
  name=${name%.}
  status=0
  (cd "$dir" && "$program" --in-place -- "$name" >"$dir/out" 2>"$dir/err") || status=$?
  expected="ERROR: scenetrim could not open file $message"$'\n'"$reason: No such file or directory"
  if [ "$status" -ne 255 ] || [ "$(cat "$dir/err")" != "$expected" ]; then
    fail "a report of '$escaped'" "status $status, standard error:" "$(od -c "$dir/err" | head -n 6)" \
      "not:" "$expected"
  fi
done <<<"$quoting_rows"

# On a terminal (script's pty), with the progress line drawn while the list
# waits: neither a report nor the progress line holds the names' bytes; a
# file of such a name is converted, one that is not there reported, quoted.
case=$dir/terminal
mkdir -p "$case"
there=$'\e[2Kthere\r.scene'
gone=$'\e[2Kgone\n.scene'
cp "$dir/small" "$case/$there"
mkfifo "$case/list"
(cd "$case" && exec script -qfec "$program --suffix=.t --files0-from=list" /dev/null >"$dir/typescript") &
terminal=$!
exec 3<>"$case/list"
printf '%s\0' "$there" "$gone" >&3
for ((tick = 0; tick < 200; tick++)); do
  grep -q '2 files' "$dir/typescript" 2>/dev/null && break
  sleep 0.05
done
exec 3>&-
wait "$terminal" || true
problems=()
! grep -q $'\e\\[2K' "$dir/typescript" || problems+=("a name's bytes reached the terminal: $(od -c "$dir/typescript" | head -n 12)")
grep -qF "could not open file ''\$'\\033''[2Kgone'\$'\\n''.scene'" "$dir/typescript" || problems+=("no quoted report")
grep -q $'\r2 files, ' "$dir/typescript" || problems+=("no progress line")
cmp -s "$case/$there.t" "$dir/small.expected" || problems+=("the file was not converted")
[ "${#problems[@]}" -eq 0 ] || fail "names with control characters on a terminal" "${problems[@]}"

# --- holes --------------------------------------------------------------------
# A sparse file converted already, copied as it is, keeps its holes: 200 MiB
# of which 8 KiB hold data, the copy byte for byte the input.
case=$dir/sparse
mkdir -p "$case/out"
cp "$dir/small.expected" "$case/sparse.scene"
truncate -s 100M "$case/sparse.scene"
cat "$dir/small.expected" >>"$case/sparse.scene"
truncate -s 200M "$case/sparse.scene"
for placement in suffix target; do
  status=0
  (cd "$case" && "$program" "${placement_options[$placement]}" sparse.scene 2>"$dir/err") || status=$?
  copy=$(copy_in "$case" "$placement" sparse.scene)
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status: $(cat "$dir/err")")
  cmp -s "$copy" "$case/sparse.scene" || problems+=("the copy is not the input")
  # 512-byte blocks: 1 MiB at most, where the data take 8 KiB.
  [ "$(stat -c %b "$copy")" -le 2048 ] || problems+=("the copy takes $(($(stat -c %b "$copy") / 2048)) MiB")
  rm -f "$copy"
  [ "${#problems[@]}" -eq 0 ] || fail "$placement, a sparse file copied as it is" "${problems[@]}"
done
# A standard error that breaks while another job waits for more of the list
# stops that wait too: the name comes once the batch is seen waiting, its
# report meets the closed pipe, and the batch ends with 141 although the
# list's writer, which the test holds, sends nothing more.
case=$dir/broken-while-listing
mkdir -p "$case"
mkfifo "$case/list" "$case/err"
exec {list_fd}<>"$case/list"
# shellcheck disable=SC2094 # a FIFO's two ends
exec 5<>"$case/err" 6>"$case/err"
exec 5<&-
rm -f "$dir/pid" "$dir/outcome"
(cd "$case" && watched 10 "$dir/pid" "$dir/outcome" "$program" --in-place --jobs=2 --files0-from=list 2>&6) &
watching=$!
wait_asleep "$dir/pid" "$dir/outcome" || true
printf 'missing.scene\0' >&"$list_fd"
wait "$watching" || true
exec 6>&- {list_fd}>&-
outcome=$(cat "$dir/outcome")
[ "$outcome" = "exited 141" ] || fail "standard error broken while the list waits" "$outcome, not exited 141"

finish
