#!/usr/bin/env bash
# The batch mode's operands and options, its lists of names, and the files
# each placement refuses; and, as root, the owners a copy in place keeps.
# Each table row is one case.
#
# Usage: batch_operands_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/batch_tree.sh"

case=$dir/operands
# A file name of 246 bytes: its temporary name must be cut to fit in 255.
name_of_246=$(printf 'n%.0s' {1..240}).scene
# At most one report a row; after: the files to compare, FILE=WITH, blank
# between them.
#  name                               options                        files             status  report (grep -E)                 after (file: cmp with)
operand_rows=(
  "hard_link_refused_in_place|--in-place|a.scene|255|'a.scene' has other hard links|a.scene=small"
  "hard_link_copied_beside|--suffix=.t|hard.scene|0||hard.scene.t=small.expected"
  "converted_left_alone_in_place|--in-place|done.scene|0||done.scene=small.expected"
  "link_in_place_left_alone|--in-place|link.scene|255|^ERROR: scenetrim input file 'link.scene' is a symbolic link; it is left as it is$|a.scene=small"
  "link_in_place_followed_when_asked|--in-place --follow-symlinks|link.scene|0||a.scene=small.expected"
  "converted_copied_as_it_is|--suffix=.t|done.scene|0||done.scene.t=small.expected"
  "absolute_path_placed_below|--target-directory=out|$case/a.scene|0||out$case/a.scene=small.expected"
  "climbing_path_refused|--target-directory=out|sub/../../a.scene|255|climbs out with|"
  "unknown_option_touches_nothing|--in-place --sideways|a.scene|255|has no option '--sideways'|a.scene=small"
  "two_placements_refused|--in-place --suffix=.t|a.scene|255|takes only one of|a.scene=small"
  "no_file_refused|--in-place||255|was given no file|"
  "empty_suffix_refused|--suffix=|a.scene|255|takes a suffix|"
  "dash_dash_ends_options|--suffix=.t --|--in-place|255|could not open file '--in-place'|"
  "dash_dash_then_a_file|--suffix=.t --|a.scene|0||a.scene.t=small.expected"
  "three_files_after_dash_dash_refused|--|a.scene done.scene x|255|needs one of|a.scene=small"
  "no_sync_before_two_files_refused|--no-sync|a.scene out.scene|255|needs one of|a.scene=small"
  "suffix_in_the_next_operand|--suffix .t|a.scene|0||a.scene.t=small.expected"
  "suffix_with_a_slash_refused|--suffix=/t|a.scene|255|takes a suffix that is not empty and holds no '/', not '--suffix=/t'|a.scene=small"
  "no_jobs_refused|--in-place --jobs=0|a.scene|255|takes a number of jobs from 1 to 1024, not '--jobs=0'|a.scene=small"
  "too_many_jobs_refused|--in-place --jobs=1025|a.scene|255|not '--jobs=1025'|a.scene=small"
  "negative_jobs_refused|--in-place --jobs=-1|a.scene|255|not '--jobs=-1'|a.scene=small"
  "signed_jobs_refused|--in-place --jobs=+5|a.scene|255|not '--jobs=\\+5'|a.scene=small"
  "most_jobs_taken|--in-place --jobs=1024|a.scene|0||a.scene=small.expected"
  "file_beside_a_list_refused|--in-place --files0-from=/dev/null|a.scene|255|beside --files0-from, such as 'a.scene'|a.scene=small"
  "climbing_after_a_dot_refused|--target-directory=out|./../a.scene|255|'./../a.scene' climbs out with|"
  "climbing_back_out_refused|--target-directory=out|a/../..|255|'a/../..' climbs out with|"
  "failed_create_names_the_copy|--target-directory=done.scene|a.scene|255|could not create file 'done.scene/a.scene'|a.scene=small"
  "unreadable_list_fails|--in-place --files0-from=/proc/self/mem||255|could not read file '/proc/self/mem'|"
  "list_longer_than_its_buffer|--in-place --files0-from=long.list||0||a.scene=small.expected"
  "empty_name_in_a_list_in_place|--in-place --files0-from=empty.list||255|^ERROR: scenetrim could not open file ''$|a.scene=small.expected"
  "empty_name_in_a_list_beside|--suffix=.t --files0-from=empty.list||255|^ERROR: scenetrim could not open file ''$|a.scene.t=small.expected"
  "empty_name_in_a_list_into_a_tree|--target-directory=out --files0-from=empty.list||255|^ERROR: scenetrim could not open file ''$|out/a.scene=small.expected"
  "list_ends_without_a_nul|--in-place --files0-from=unended.list||0||a.scene=small.expected b.scene=small.expected"
  "list_name_too_long_then_good_ones|--in-place --jobs=1 --files0-from=too-long.list||255|^n{4095}: File name too long$|a.scene=small.expected b.scene=small.expected"
  "list_of_8000_names_to_one_job|--in-place --jobs=1 --files0-from=many.list||0||n0000.scene=small.expected n4567.scene=small.expected n7999.scene=small.expected"
  "two_dots_starting_a_name_stay_below|--target-directory=out|..x.scene sub/..x.scene|0||out/..x.scene=small.expected out/sub/..x.scene=small.expected"
  "absolute_target_directory_made|--target-directory=$case/new/deeper|a.scene|0||new/deeper/a.scene=small.expected"
  "name_of_246_bytes_in_place|--in-place|$name_of_246|0||$name_of_246=small.expected"
  "name_of_246_bytes_beside_makes_255|--suffix=.suffix00|$name_of_246|0||$name_of_246.suffix00=small.expected"
  "name_of_246_bytes_beside_one_too_long|--suffix=.suffix001|$name_of_246|255|File name too long|"
  "directory_in_place|--in-place|sub|255|^sub: Is a directory$|"
  "directory_with_a_slash_in_place|--in-place|sub/|255|^sub/: Is a directory$|"
  "jobs_with_letters_refused|--in-place --jobs=2x|a.scene|255|takes a number of jobs from 1 to 1024, not '--jobs=2x'$|a.scene=small"
  "empty_target_directory_refused|--target-directory=|a.scene|255|^ERROR: scenetrim needs a value for option '--target-directory='$|a.scene=small"
  "jobs_without_a_value_refused|--in-place --jobs||255|^ERROR: scenetrim needs a value for option '--jobs'$|"
)
# A list of 700 names of 99 bytes: names cross the end of each read of it.
long_name=$(printf './%.0s' {1..46})a.scene
for row in "${operand_rows[@]}"; do
  IFS='|' read -r name options files expected_status expected_report after <<<"$row"
  rm -rf "$case" && mkdir -p "$case"
  cp "$dir/small" "$case/a.scene"
  "$program" "$dir/small" "$case/done.scene"
  ln -s a.scene "$case/link.scene"
  [[ $name != hard_link* ]] || ln "$case/a.scene" "$case/hard.scene"
  [[ $name != list_longer* ]] || for ((i = 0; i < 700; i++)); do printf '%s\0' "$long_name"; done >"$case/long.list"
  # An empty name is no file, even where a file is named by the suffix alone.
  [[ $name != empty_name* ]] || { printf 'a.scene\0\0' >"$case/empty.list" && touch "$case/.t"; }
  cp "$dir/small" "$case/b.scene"
  printf 'a.scene\0b.scene' >"$case/unended.list"
  # A name longer than a path, across several reads of the list, between
  # two good ones: one report, by the name's start.
  [[ $name != list_name_too_long* ]] ||
    { printf 'a.scene\0' && printf 'n%.0s' {1..100000} && printf '\0b.scene\0'; } >"$case/too-long.list"
  if [[ $name == list_of_8000* ]]; then
    # More names than one group's name buffer holds, written by the shell
    # itself: no program started for each.
    small_bytes=$(cat "$dir/small" && echo .)
    for ((i = 0; i < 8000; i++)); do
      printf -v many '%s/n%04d.scene' "$case" "$i"
      printf '%s' "${small_bytes%.}" >"$many"
      printf '%s\0' "${many##*/}"
    done >"$case/many.list"
  fi
  [[ $name != two_dots* ]] || { mkdir "$case/sub" && cp "$dir/small" "$case/..x.scene" && cp "$dir/small" "$case/sub/..x.scene"; }
  [[ $name != name_of_246* ]] || cp "$dir/small" "$case/$name_of_246"
  [[ $name != directory_* ]] || mkdir "$case/sub"
  status=0
  # shellcheck disable=SC2086
  (cd "$case" && "$program" $options $files >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq "$expected_status" ] || problems+=("status $status, not $expected_status")
  if [ -n "$expected_report" ]; then
    grep -qE -- "$expected_report" "$dir/err" || problems+=("no report like: $expected_report")
  else
    [ ! -s "$dir/err" ] || problems+=("it reported: $(cat "$dir/err")")
  fi
  reports=$(grep -c '^ERROR' "$dir/err" || true)
  [ "$reports" -le 1 ] || problems+=("$reports reports: $(head -c 300 "$dir/err")")
  read -ra compared <<<"$after"
  for pair in "${compared[@]}"; do
    cmp -s "$case/${pair%%=*}" "$dir/${pair#*=}" || problems+=("${pair%%=*} is not ${pair#*=}")
  done
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left")
  [ "$(readlink "$case/link.scene")" = a.scene ] || problems+=("link.scene is no longer the link")
  [ "${#problems[@]}" -eq 0 ] || fail "$name" "${problems[@]}"
done

# --- owners, as root ---------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  skip_part "owners kept in place" "needs root, which may give a file to another user"
else
  # Owner, group and mode, which the copy keeps: another owner's file, and
  # root's own with another group.
  for kept in "1234:5678 4750" "0:5678 2750"; do
    case=$dir/owners
    rm -rf "$case" && mkdir -p "$case"
    cp "$dir/small" "$case/owned.scene"
    chown "${kept% *}" "$case/owned.scene"
    chmod "${kept#* }" "$case/owned.scene"
    status=0
    "$program" --in-place "$case/owned.scene" 2>"$dir/err" || status=$?
    owner=$(stat -c '%u:%g %a' "$case/owned.scene")
    # shellcheck disable=SC2015 # fail unless all three hold
    [ "$status" -eq 0 ] && [ "$owner" = "$kept" ] && cmp -s "$case/owned.scene" "$dir/small.expected" ||
      fail "owner kept in place" "status $status, owner, group and mode $owner, not $kept"
  done
fi
finish
