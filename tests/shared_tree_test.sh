#!/usr/bin/env bash
# The batch run by root over a tree that another user may write, with that
# user moving things at a chosen call of the run (the fault shim's hook):
# folders swapped for links, links planted below the target directory, files
# saved, appended to or deleted while their copies wait, and what a copy
# must keep of its file (ACLs, extended attributes, owner, setuid bits,
# folder modes). A root-owned folder of the test's own stands for /etc: it
# must come out as it went in. Each table row is one case.
#
# Usage: shared_tree_test.sh PROGRAM FAULT_SHIM SIGNAL_SHIM SOURCE
# Needs root, to give files to other users; the users are uids without an
# account, taken on through setpriv.
source "$(dirname "$0")/lib.sh"
needs_root "to act as two users on one tree"
program=$(realpath "$1")
fault_shim=$(realpath "$2")
signal_shim=$(realpath "$3")
source=$(cd "$4" && pwd)
needs setpriv:util-linux setfacl:acl getfacl:acl setfattr:attr getfattr:attr
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"

# The user who may write the tree, and another one.
user=4321
other=4322
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"; }

# Others must reach the tree through the test's folder.
dir=$(realpath "$(mktemp -d)")
chmod 755 "$dir"
trap 'rm -rf "$dir"' EXIT
make_scenes "$source" "$dir"
"$program" "$dir/small" "$dir/small.expected"


case=$dir/case
# make_case: the case's folder, afresh:
#   etc/shadow        root's, mode 0600: the protected folder and its file
#   tree/             the user's: a.scene b.scene sub/shadow models/x.scene
#                     models/y.scene, unconverted scenes
#   out/              the user's, empty: the target directory
make_case() {
  local name
  rm -rf "$case"
  mkdir -p "$case/etc" "$case/tree/sub" "$case/tree/models" "$case/out"
  printf 'root:secret-hash:19700:0:99999:7:::\ndaemon:*:19700:0:99999:7:::\n' >"$case/etc/shadow"
  chmod 600 "$case/etc/shadow"
  for name in a.scene b.scene sub/shadow models/x.scene models/y.scene; do
    cp "$dir/small" "$case/tree/$name"
  done
  chown -R "$user:$user" "$case/tree" "$case/out"
}
# Everything about the protected folder that a write into it changes.
protected() {
  find "$case/etc" -printf '%P %y %m %U:%G %s %T@ %l\n' | sort
  (cd "$case/etc" && find . -type f -exec sha256sum {} + | sort)
}

# state_of PATH: what PATH is now: link, absent, small (the unconverted
# scene), converted (its copy), or other.
state_of() {
  if [ -L "$1" ]; then
    echo link
  elif [ ! -e "$1" ]; then
    echo absent
  elif cmp -s "$1" "$dir/small"; then
    echo small
  elif cmp -s "$1" "$dir/small.expected"; then
    echo converted
  else
    echo other
  fi
}

# --- folders and links swapped by the user ------------------------------------
# A row: the options; the list (names, "@" for the tree's absolute path);
# what the user does before the run, and at the hook's call (CALL:NAME, see
# tests/fault_shim.cpp); the status; the reports (grep -E, each on a line of
# its own, " && " between them); and the states of names below the tree
# after it. A status "0/255" and a state "A/B": either the copy went where
# the file was read (0, state A), or the file was reported and left (255,
# the reports, state B). Every case: the protected folder as it was, no
# temporary file anywhere.
before_read=openat:shadow
at_publish=renameat,linkat:shadow
swap_sub='mv sub sub.old && ln -s ../etc sub'
linked="could not open file 'sub/shadow' && ^sub/shadow: Too many levels of symbolic links\$"
# A link met below the target directory gives ELOOP's reason or ENOTDIR's:
# {ELOOP} in a report stands for either.
eloop="(Too many levels of symbolic links|Not a directory)"
planted="could not create file '\.\./out/models/y\.scene' && ^\.\./out/models/y\.scene: {ELOOP}\$"
#  name|options|list|before|hook|at the hook|status|reports|after
swap_rows=(
  "folder_swapped_after_the_read_in_place|--in-place|sub/shadow|-|$before_read|$swap_sub|0/255|'sub/shadow'|sub.old/shadow=converted/small sub=link"
  "folder_swapped_after_the_read_beside|--suffix=.t|sub/shadow|-|$before_read|$swap_sub|0/255|'sub/shadow|sub.old/shadow.t=converted/absent sub.old/shadow=small"
  "folder_swapped_before_the_rename_in_place|--in-place|sub/shadow|-|$at_publish|$swap_sub|0/255|'sub/shadow'|sub.old/shadow=converted/small"
  "folder_swapped_before_the_link_beside|--suffix=.t|sub/shadow|-|renameat,linkat:shadow.t|$swap_sub|0/255|'sub/shadow|sub.old/shadow.t=converted/absent"
  "folder_a_link_from_the_start_in_place|--in-place|sub/shadow|$swap_sub|-|-|255|$linked|sub.old/shadow=small"
  "folder_a_link_from_the_start_beside|--suffix=.t|sub/shadow|$swap_sub|-|-|255|$linked|sub.old/shadow=small"
  "folder_a_link_from_the_start_into_a_tree|--target-directory=../out|sub/shadow|$swap_sub|-|-|255|$linked|../out/sub/shadow=absent"
  "folder_swapped_before_its_file_is_opened|--in-place|a.scene @/sub/shadow|-|openat:a.scene|$swap_sub|255|could not open file '@/sub/shadow' && ^@/sub/shadow: Too many levels of symbolic links$|a.scene=converted sub.old/shadow=small"
  "links_in_folders_followed_when_asked|--in-place --follow-symlinks|sub/shadow|mv sub sub.old && ln -s sub.old sub|-|-|0|-|sub.old/shadow=converted sub=link"
  "link_refused_in_place|--in-place|evil.scene|ln -s ../etc/shadow evil.scene|-|-|255|^ERROR: scenetrim input file 'evil\.scene' is a symbolic link; it is left as it is$|evil.scene=link"
  "link_swapped_in_after_the_list_in_place|--in-place|a.scene b.scene|-|openat:a.scene|rm b.scene && ln -s ../etc/shadow b.scene|255|^ERROR: scenetrim input file 'b\.scene' is a symbolic link; it is left as it is$|a.scene=converted b.scene=link"
  "file_swapped_for_a_link_after_the_read|--in-place|sub/shadow|-|$before_read|mv sub/shadow sub/shadow.old && ln -s ../../etc/shadow sub/shadow|255|^ERROR: scenetrim input file 'sub/shadow' changed while it was converted; it is left as it is$|sub/shadow=link sub/shadow.old=small"
  "link_followed_in_place_when_asked|--in-place --follow-symlinks|link.scene|ln -s a.scene link.scene|-|-|0|-|a.scene=converted link.scene=link"
  "link_planted_below_the_target|--target-directory=../out|models/y.scene|ln -s ../etc ../out/models|-|-|255|$planted|../out/models=link"
  "link_planted_below_the_target_after_the_read|--target-directory=../out|models/y.scene|-|openat:y.scene|ln -s ../etc ../out/models|255|$planted|../out/models=link"
  "target_folder_swapped_between_two_files|--target-directory=../out|models/x.scene models/y.scene|-|openat:y.scene|mv ../out/models ../out/models.old && ln -s ../etc ../out/models|0/255|'\.\./out/models/y\.scene'|../out/models.old/y.scene=converted/absent"
  "target_folder_swapped_before_the_link|--target-directory=../out|models/y.scene|-|renameat,linkat:y.scene|mv ../out/models ../out/models.old && ln -s ../etc ../out/models|0/255|'\.\./out/models/y\.scene'|../out/models.old/y.scene=converted/absent"
  "target_directory_a_link|--target-directory=../out/link|models/y.scene|mkdir ../out/real && ln -s real ../out/link|-|-|0|-|../out/real/models/y.scene=converted"
)
for row in "${swap_rows[@]}"; do
  IFS='|' read -r name options list before hook move expected_status reports after <<<"$row"
  make_case
  [ "$before" = - ] || (cd "$case/tree" && as_user sh -c "$before")
  list=${list//@/$case/tree}
  reports=${reports//@/$case/tree}
  reports=${reports//\{ELOOP\}/$eloop}
  guarded=$(protected)
  hook_env=()
  if [ "$hook" != - ]; then
    hook_env=(LD_PRELOAD="$fault_shim" SCENETRIM_HOOK_CALL="${hook%:*}" SCENETRIM_HOOK_NAME="${hook##*:}" MOVE="$move"
      MOVED="$dir/moved" SCENETRIM_HOOK_RUN="setpriv --reuid=$user --regid=$user --clear-groups -- sh -c \"\$MOVE\" && touch \"\$MOVED\"")
  fi
  rm -f "$dir/moved"
  status=0
  # shellcheck disable=SC2086 # the options and the list are words
  (cd "$case/tree" && printf '%s\0' $list | env "${hook_env[@]}" "$program" $options --jobs=1 --files0-from=- \
    >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$hook" = - ] || [ -e "$dir/moved" ] || problems+=("the user's move never came")
  # Where either outcome may be, the status says which came.
  reported=no
  if [ "$expected_status" = 0/255 ] && [ "$status" -eq 255 ]; then
    reported=yes
  elif [ "$expected_status" = 0/255 ]; then
    [ "$status" -eq 0 ] || problems+=("status $status, not 0 or 255")
  else
    [ "$status" -eq "$expected_status" ] || problems+=("status $status, not $expected_status")
  fi
  if [ "$status" -eq 0 ] && [ -s "$dir/err" ]; then
    problems+=("it reported: $(cat "$dir/err")")
  elif [ "$status" -ne 0 ] && [ "$reports" != - ]; then
    rest=$reports
    while [ -n "$rest" ]; do
      pattern=${rest%% && *}
      rest=${rest#"$pattern"}
      rest=${rest# && }
      grep -qE -- "$pattern" "$dir/err" || problems+=("no report like: $pattern")
    done
  fi
  for item in $after; do
    wanted=${item#*=}
    if [ "$reported" = yes ]; then wanted=${wanted#*/}; else wanted=${wanted%%/*}; fi
    got=$(state_of "$case/tree/${item%%=*}")
    [ "$got" = "$wanted" ] || problems+=("${item%%=*} is $got, not $wanted")
  done
  [ "$(protected)" = "$guarded" ] || problems+=("the protected folder changed:" "$(diff <(echo "$guarded") <(protected) || true)")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "$name" "${problems[@]}" "its standard error: $(cat "$dir/err")"
done

# --- a file changed while its copy waits to be published ---------------------
# In place, a.scene's copy waits in its group while b.scene is read; the user
# saves (a new file renamed over the name, as editors do), appends, writes
# over, deletes or closes a.scene to others (which only its change time
# tells) then. The new version stays, the file is reported;
# a rerun converts it.
#  name|the user's change|what a.scene holds after
changed_rows=(
  "saved|cat ../saved >.a.new && mv .a.new a.scene|saved"
  "appended|echo '# appended' >>a.scene|appended"
  "written_over|printf X >.x && dd if=.x of=a.scene bs=1 seek=40 conv=notrunc status=none|written"
  "deleted|rm a.scene|-"
  "closed_to_others|chmod 600 a.scene|small"
)
{ cat "$dir/small" && echo '# saved'; } >"$dir/saved"
{ cat "$dir/small" && echo '# appended'; } >"$dir/appended"
cp "$dir/small" "$dir/written"
printf X | dd of="$dir/written" bs=1 seek=40 conv=notrunc status=none
for version in saved appended written; do "$program" "$dir/$version" "$dir/$version.expected"; done
for row in "${changed_rows[@]}"; do
  IFS='|' read -r name change version <<<"$row"
  make_case
  cp "$dir/saved" "$case/saved"
  # Old times: any change the user makes gives the file new ones.
  touch -d '2001-02-03 04:05:06' "$case/tree/a.scene"
  status=0
  (cd "$case/tree" && env LD_PRELOAD="$fault_shim" SCENETRIM_HOOK_CALL=openat SCENETRIM_HOOK_NAME=b.scene MOVE="$change" \
    SCENETRIM_HOOK_RUN="setpriv --reuid=$user --regid=$user --clear-groups -- sh -c \"\$MOVE\"" \
    "$program" --in-place --jobs=1 a.scene b.scene >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 255 ] || problems+=("status $status, not 255")
  [ "$(cat "$dir/err")" = "ERROR: scenetrim input file 'a.scene' changed while it was converted; it is left as it is" ] ||
    problems+=("the report: $(cat "$dir/err")")
  [ "$(state_of "$case/tree/b.scene")" = converted ] || problems+=("b.scene not converted")
  if [ "$version" = - ]; then
    [ "$(state_of "$case/tree/a.scene")" = absent ] || problems+=("a.scene is back: $(state_of "$case/tree/a.scene")")
  elif ! cmp -s "$case/tree/a.scene" "$dir/$version"; then
    problems+=("a.scene is not the user's version: $(state_of "$case/tree/a.scene")")
  elif [ "$name" = closed_to_others ] && [ "$(stat -c %a "$case/tree/a.scene")" != 600 ]; then
    problems+=("a.scene was opened again: mode $(stat -c %a "$case/tree/a.scene")")
  else
    status=0
    (cd "$case/tree" && "$program" --in-place a.scene 2>"$dir/err") || status=$?
    [ "$status" -eq 0 ] && cmp -s "$case/tree/a.scene" "$dir/$version.expected" ||
      problems+=("the rerun did not convert it: status $status, $(cat "$dir/err")")
  fi
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "in place, a file ${name//_/ } while its copy waits" "${problems[@]}"
done

# --- what the copy keeps, in place ---------------------------------------------
# A 0600 file with an ACL for another user and an extended attribute keeps
# both; a file without an ACL in a folder with a default ACL gets none from
# its copy.
#  name|setup, in the tree
acl_rows=(
  "acl_and_attribute_kept|chmod 600 a.scene && setfacl -m u:$other:r a.scene && setfattr -n user.origin -v camera-7 a.scene"
  "default_acl_not_inherited|chmod 600 sub/shadow && setfacl -d -m u:$other:rwx sub"
)
for row in "${acl_rows[@]}"; do
  IFS='|' read -r name setup <<<"$row"
  make_case
  file=a.scene
  [[ $name != default* ]] || file=sub/shadow
  (cd "$case/tree" && sh -c "$setup")
  before=$(cd "$case/tree" && getfacl "$file" 2>&1 && getfattr -d -m - "$file" 2>&1)
  status=0
  (cd "$case/tree" && "$program" --in-place "$file" 2>"$dir/err") || status=$?
  after=$(cd "$case/tree" && getfacl "$file" 2>&1 && getfattr -d -m - "$file" 2>&1)
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status: $(cat "$dir/err")")
  [ "$(state_of "$case/tree/$file")" = converted ] || problems+=("$file not converted")
  [ "$after" = "$before" ] || problems+=("its ACL or attributes changed:" "$(diff <(echo "$before") <(echo "$after") || true)")
  [ "${#problems[@]}" -eq 0 ] || fail "$name" "${problems[@]}"
done

# --- folders made below the target directory -------------------------------------
# They get the modes of the folders they copy, less the umask.
#  umask  source folders and modes      modes expected below the target
folder_rows=(
  "022    deep=700                     deep=700"
  "022    deep=750                     deep=750"
  "027    deep=777                     deep=750"
  "022    deep=711,deep/er=700         deep=711,deep/er=700"
)
for row in "${folder_rows[@]}"; do
  read -r mask folders expected <<<"$row"
  make_case
  IFS=, read -ra made <<<"$folders"
  leaf=
  for folder in "${made[@]}"; do
    mkdir -p "$case/tree/${folder%=*}"
    leaf=${folder%=*}
  done
  cp "$dir/small" "$case/tree/$leaf/f.scene"
  for folder in "${made[@]}"; do chmod "${folder#*=}" "$case/tree/${folder%=*}"; done
  status=0
  (umask "$mask" && cd "$case/tree" && "$program" --target-directory=../out "$leaf/f.scene" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status: $(cat "$dir/err")")
  [ "$(state_of "$case/out/$leaf/f.scene")" = converted ] || problems+=("no copy")
  IFS=, read -ra wanted <<<"$expected"
  for folder in "${wanted[@]}"; do
    mode=$(stat -c %a "$case/out/${folder%=*}" 2>/dev/null || echo none)
    [ "$mode" = "${folder#*=}" ] || problems+=("out/${folder%=*} has mode $mode, not ${folder#*=}")
  done
  [ "${#problems[@]}" -eq 0 ] || fail "target folders, umask $mask, $folders" "${problems[@]}"
done

# --- another user's file, converted by a normal user in place ----------------------
# In a folder the user may write, the file is another user's, or has a
# group the user is not in: refused, unless --allow-chown, which makes the
# copy the user's, with setuid and setgid cleared.
refused_owner="^ERROR: scenetrim input file 'f\.scene' has an owner or group that this user cannot give its copy; it is left as it is$"
#  owner      mode  options         status  report           after: owner mode content
owner_rows=(
  "$other:$other  4755  -               255     refused          $other:$other 4755 small"
  "$user:$other   2755  -               255     refused          $user:$other 2755 small"
  "$other:$other  644   -               255     refused          $other:$other 644 small"
  "$other:$other  4755  --allow-chown   0       -                $user:$user 755 converted"
  "$user:$other   2755  --allow-chown   0       -                $user:$user 755 converted"
)
for row in "${owner_rows[@]}"; do
  read -r owner mode options expected_status report after_owner after_mode after_content <<<"$row"
  [ "$options" != - ] || options=
  make_case
  cp "$dir/small" "$case/tree/f.scene"
  chown "$owner" "$case/tree/f.scene"
  chmod "$mode" "$case/tree/f.scene"
  status=0
  # shellcheck disable=SC2086 # $options is an option or nothing
  (cd "$case/tree" && as_user "$program" --in-place $options f.scene 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq "$expected_status" ] || problems+=("status $status, not $expected_status")
  if [ "$report" = refused ]; then
    grep -qE "$refused_owner" "$dir/err" || problems+=("the report: $(cat "$dir/err")")
  else
    [ ! -s "$dir/err" ] || problems+=("it reported: $(cat "$dir/err")")
  fi
  got=$(stat -c '%u:%g %a' "$case/tree/f.scene")
  [ "$got" = "$after_owner $after_mode" ] || problems+=("owner and mode $got, not $after_owner $after_mode")
  [ "$(state_of "$case/tree/f.scene")" = "$after_content" ] || problems+=("f.scene is $(state_of "$case/tree/f.scene")")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "a file of $owner mode $mode, by user $user ${options:-without an option}" "${problems[@]}"
done

# --- another program's file at the copy's name, without unnamed files ------------
# The user writes the copy's final name right before the copy, under its
# temporary name, would get it: the user's file stays, and the file counts
# as skipped.
#  options                    the copy
other_rows=(
  "--suffix=.t                a.scene.t"
  "--target-directory=../out  ../out/a.scene"
)
for row in "${other_rows[@]}"; do
  read -r options copy <<<"$row"
  make_case
  status=0
  (cd "$case/tree" && env LD_PRELOAD="$fault_shim $signal_shim" SCENETRIM_NO_TMPFILE=1 SCENETRIM_HOOK_CALL=renameat,linkat \
    SCENETRIM_HOOK_NAME="${copy##*/}" MOVE="echo theirs >$copy" \
    SCENETRIM_HOOK_RUN="setpriv --reuid=$user --regid=$user --clear-groups -- sh -c \"\$MOVE\"" \
    "$program" "$options" --progress a.scene >"$dir/out" 2>"$dir/err") || status=$?
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status")
  [ "$(cat "$case/tree/$copy" 2>/dev/null)" = theirs ] || problems+=("the user's file was replaced")
  [ "$(tail -n 1 "$dir/err" | sed 's/.*\x1b\[K//')" = "scenetrim: 0 converted, 0 already converted, 1 skipped, 0 failed" ] ||
    problems+=("it printed: $(cat "$dir/err")")
  [ -z "$(temporaries "$case")" ] || problems+=("temporaries left: $(temporaries "$case")")
  [ "${#problems[@]}" -eq 0 ] || fail "$options without unnamed files, another program's file at $copy" "${problems[@]}"
done
finish
