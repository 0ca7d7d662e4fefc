// What of a file governs access, given to the copy that replaces it in
// place, so that the copy opens the file to no one it was closed to.
//
// The rules, in the order of the calls (the order matters: a change of
// owner clears setuid, setgid and a file capability, and setting an ACL sets
// the mode's group bits from its mask):
//   1. Owner and group: when the copy's differ from the input's, the copy is
//      given the input's (fchown). Where that is refused (EPERM: a normal
//      user cannot give a file away, nor give it a group not their own):
//      without allow_chown the result is owner_refused, and nothing of the
//      copy is changed; with it the group alone is tried, and the copy keeps
//      what it got. Any other failure: failed.
//   2. Extended attributes, ACLs among them (system.posix_acl_access, and
//      system.posix_acl_default, which a file never has): the copy ends with
//      exactly the input's names and values. Those the copy has and the
//      input has not (a folder's default ACL, inherited by the new file) are
//      removed; those the input has are set, unless the copy has them with
//      the same value already. security.selinux is a name like the others:
//      a new file gets the folder's label from the kernel, which may open it
//      wider than the file's own, so the input's label is set on the copy;
//      where the input has none the copy's is left, since the kernel owns it
//      and refuses its removal. Where a name cannot be set or removed
//      (EPERM, EACCES, ENOTSUP: this user may not, or the copy's file system
//      cannot hold it) the result is attributes_refused: the file is refused
//      rather than exposed. An input whose file system has no extended
//      attributes (ENOTSUP) has none to keep.
//      What a process cannot see it cannot keep: trusted.* names are listed
//      to CAP_SYS_ADMIN alone, so a normal user's copy never has them.
//   3. Mode: the copy is given input.st_mode & 07777 (fchmod), less setuid
//      and setgid when step 1 left the copy an owner or a group other than
//      the input's. It is set whenever step 1 or 2 changed anything, since
//      both may have changed the mode, and otherwise when it differs. Set
//      last, it also sets an ACL's mask to the mode's group bits, which are
//      the input's mask: mode and ACL both end as the input's.
// The names and values are read into buffers on the heap (the caller may run
// on a small stack), grown as the kernel asks, and freed before the return;
// no memory for them: failed with ENOMEM.
#pragma once

#include <sys/stat.h>

namespace scenetrim {

enum class AttributesEnd {
  kept,                // the copy has the input's owner, group, mode and attributes (less what step 1 allows)
  owner_refused,       // EPERM from fchown, without allow_chown; the copy is as it was
  attributes_refused,  // an attribute could not be set or removed (EPERM, EACCES, ENOTSUP)
  failed,              // another failure, said by error_number
};

struct AttributesResult {
  AttributesEnd end = AttributesEnd::kept;
  int error_number = 0;  // errno of the call that failed (EPERM for owner_refused)
};

// input: the file's descriptor and its fstat; copy: the copy's descriptor
// and its fstat, taken after the copy was written. The two are open, and
// not the same file. The copy may be left half given on any end but kept:
// the caller drops it then.
AttributesResult give_attributes(int input_fd, const struct stat& input, int copy_fd, const struct stat& copy,
                                 bool allow_chown);

}  // namespace scenetrim
