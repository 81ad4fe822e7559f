// Opening a name without following the symbolic links another user could
// have planted on the way.
#pragma once

#include <sys/types.h>

// Which links a lookup follows. Always those owned by root or by the
// effective user, unless found with more than one name where someone else
// may write, and those whose target belongs to the link's own owner: such
// a link leads nowhere its owner could not go anyway.
enum LinkTrust {
    TRUST_OWNED,    // for what is changed, made or written into
    TRUST_READABLE, // for what is only read: also links to what their
                    // owner could read, as that user would meet it: every
                    // directory on the way searchable with that user's
                    // rights, and at the end a regular file that user may
                    // read (or a directory to search), so nothing the
                    // link's owner could not see leaks through them
};

// Why a link was not followed.
enum RefusedWhy {
    REFUSED_OWNER,  // another user's, leading where that user could not go
    REFUSED_LINKED, // root's or the user's own, with more than one name,
                    // where others may write: anyone could have linked it
};

// The link a lookup would not follow.
struct RefusedLink {
    char *name;         // as the name or a link's target spelled it, up to
                        // the link; allocated, freed by the caller; or null
    bool last;          // the link is the given name's last component
    mode_t target_mode; // type and permission bits of what it points to
    RefusedWhy why;
};

// Opens NAME relative to DIR_FD (AT_FDCWD allowed) with FLAGS, to which
// O_CLOEXEC is added, following a symbolic link only under TRUST. Links
// are resolved here, one component at a time from held directory
// descriptors, with the kernel's limit of 40 and ".." taken from the
// directory actually reached; no name is looked up twice. FLAGS must not
// create anything. Returns a descriptor above the standard ones, or -1
// with errno set; when a link was refused, errno is EPERM and *REFUSED
// names it (REFUSED->name is null after any other failure and after
// success).
int open_trusted(int dir_fd, const char *name, int flags, LinkTrust trust,
                 RefusedLink *refused);

// Opens NAME as open_trusted does where no symbolic link is on its way,
// in one call that touches no state of this module, so that any thread
// may make it. Returns a descriptor above the standard ones, or -1 with
// errno set: ELOOP where a link is met, ENOSYS where the system cannot
// resolve names so; open_trusted then decides.
int open_without_links(int dir_fd, const char *name, int flags);

// Opens the directory part of NAME as a directory held for its path
// alone (O_PATH), following only the links TRUST_OWNED trusts, as
// open_trusted does. Returns AT_FDCWD for a name without a directory part,
// else a descriptor, or -1 with errno set (and *REFUSED as open_trusted
// leaves it).
int open_parent_trusted(const char *name, RefusedLink *refused);

// Reports that OPERAND was not acted on because of the link in REFUSED,
// and frees that record's name.
void report_refused_link(const char *operand, RefusedLink *refused);
