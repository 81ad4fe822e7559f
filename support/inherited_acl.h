// Whether a new file keeps the access list its directory's default list
// gives it: not where another user could have set that list, who could
// grant itself by it what the file's mode grants nobody.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// What new files in one directory do with the access list they inherit.
enum InheritedAcl : uint8_t {
    ACL_UNDECIDED = 0, // not looked at yet: decided for each new file
    ACL_KEPT,          // the directory's default list, if any, is a
                       // setting of the effective user's or root's
    ACL_DROPPED,       // another user could have set it: files get
                       // exactly their mode
};

// How files made in the directory DIR_FD (AT_FDCWD allowed, or one held
// for its path alone) treat the access list they inherit. ACL_DROPPED
// where another user than the effective one and root owns the directory,
// whatever lists it has now, since its owner may give it a default list
// at any moment; and where its default list may have come from such a
// user: a directory made in one with a default list gets that list, so
// a chain of directories of the user's or root's, each with a default
// list, that leads up to another user's directory drops it too.
// ACL_KEPT elsewhere. A status that cannot be read counts as another
// user's. Two calls where the directory is the user's or root's and has
// no default list; the walk up only where it has one. Prints nothing.
InheritedAcl inherited_acl_in(int dir_fd);

// Makes FD, a file just made in the directory DIR_FD with the permission
// bits MODE, carry exactly MODE where POLICY drops inherited lists: when
// the file got an access list, removes it and sets MODE again, which that
// list's mask may have changed. With ACL_UNDECIDED, DIR_FD is looked at
// (inherited_acl_in) only when the file got a list. Costs nothing with
// ACL_KEPT, else one call where the file got no list. Returns 0, or -1
// with errno set; prints nothing.
int settle_inherited_acl(int fd, int dir_fd, InheritedAcl policy, mode_t mode);
