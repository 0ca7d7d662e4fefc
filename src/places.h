// Where each file of a batch is read and written: a name split into its
// folder and its last part, the checks on a name, the temporary names, and
// the folders opened as descriptors, through which every later call goes.
//
// The rules:
//   - A file is reached through its folder, opened once as a descriptor;
//     the input is opened, and its copy created, linked, renamed and flushed,
//     relative to that descriptor, never by a path, so that a folder renamed
//     or swapped for a link meanwhile redirects nothing.
//   - The folders of a name are walked without following a symbolic link in
//     any of them (follow = false), from the current directory or, for an
//     absolute name, from the root; a link there fails with ELOOP. Only the
//     user's `--follow-symlinks` follows them.
//   - Below a target directory no link is ever followed: a folder that is
//     missing there is made, with the permission bits of the source folder
//     it copies, and one that is a link fails with ELOOP.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace scenetrim {

// A name split at its last '/': the folder (empty for the current one, "/"
// for the root) and the last part (empty when the name ends with '/').
struct Split {
  std::string_view folder;
  std::string_view leaf;
};
Split split_name(std::string_view name);

// A relative name without a `..` part: it stays below the folder it is
// taken from.
bool stays_below(std::string_view name);

// Where a name goes below a target directory, as `cp --parents` places it:
// into `*below`, the name without the '/' that begin an absolute one (so
// that /home/u/a.scene goes to DIR/home/u/a.scene). False, with `*below`
// untouched, for a name with a `..` part, which would climb out.
bool placed_below(std::string_view name, std::string_view* below);

// Whether one of the folders that the name's folder part `folder` names,
// its first part, its first two, and so on to the whole of it, is the
// folder `device` and `inode`, each looked up by its name, links followed.
// The folder a name starts from, the current one or the root, and a part
// "." (the folder before it again) are none of them.
bool names_folder(std::string_view folder, dev_t device, ino_t inode);

// The room a copy's name as reports give it takes, its NUL included: a
// name of up to PATH_MAX with its NUL, a '/' after the target directory,
// and a suffix as long as a file name.
inline constexpr std::size_t shown_room = PATH_MAX + NAME_MAX + 2;

// The copy's name as reports give it, into `room`, NUL-ended: `before` and
// a '/' when `before` is not empty (the target directory), then `name`,
// then `after` (the suffix). `leaf` is the name's last part (split_name),
// which ends `name`. Sets `leaf_at` to where the copy's name in its folder,
// the leaf and `after`, begins in `room`. False, with `room` untouched,
// when it does not fit in `room` or the copy's name in its folder would be
// longer than a file name may be (NAME_MAX).
bool shown_copy_name(std::span<char, shown_room> room, std::string_view before, std::string_view name,
                     std::string_view leaf, std::string_view after, std::size_t* leaf_at);

// The longest part of the last name that a temporary name keeps, so that
// `.LEAF.scenetrim-XXXXXX` stays within a file name's 255 bytes.
inline constexpr std::size_t temporary_stem = 200;
inline constexpr std::string_view temporary_mark = ".scenetrim-";
// The room a temporary name takes, its NUL included.
inline constexpr std::size_t temporary_room = 1 + temporary_stem + temporary_mark.size() + 6 + 1;

// `.LEAF.scenetrim-XXXXXX` into `room`, with six letters drawn from
// `random` (xorshift64, advanced; never 0). Returns the name.
std::string_view temporary_name(std::span<char, temporary_room> room, std::string_view leaf, std::uint64_t& random);

// Opens the folder `path` (empty: the current one) for reading, as the rules
// say: without following a link unless `follow`. The descriptor, or -1 with
// errno set.
int open_folder(std::string_view path, bool follow);

// Opens the folder `path` (relative, without `..`; empty: `top` itself)
// below the folder `top`, following no link. With `make`, a missing folder is
// made with the permission bits (less the umask) of the same folder below
// the current directory (or the root, with `source_from_root`), opened as
// open_folder() opens it with `follow_source`. The descriptor, or -1 with
// errno set.
struct MakeFolders {
  bool make = false;
  bool follow_source = false;
  bool source_from_root = false;  // the source folder is `path` below the root, not the current directory
};
int open_below(int top, std::string_view path, MakeFolders make);

}  // namespace scenetrim
