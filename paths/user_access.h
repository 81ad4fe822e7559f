// What another user than the one running could do to a file: judged from
// its owner, permission bits and access list against that user's groups.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// A user and the groups the user and group databases give it.
struct UserGroups {
    uid_t uid;
    gid_t *groups; // its primary group and the others; owned by the cache
    size_t count;  // 0 for a user the user database does not know
};

// The groups of UID. The last user asked for is kept for the run, so the
// reference holds until the next call with another user. Never fails: a
// user the database does not know is taken to be in no group.
const UserGroups &groups_of(uid_t uid);

// Permissions, as the permission bits spell them.
enum AccessWanted : unsigned {
    ACCESS_SEARCH = 1,
    ACCESS_WRITE = 2,
    ACCESS_READ = 4,
};

// One entry of an access list, in the system's terms.
struct AccessEntry {
    uint16_t tag;  // owner, named user, owning group, named group, mask
                   // or others, as <linux/posix_acl.h> numbers them
    uint16_t perm; // ACCESS_* bits
    uint32_t id;   // the named user or group
};

// The most entries read_access_list reads.
inline constexpr int max_access_entries = 64;

// Reads the access list of FD (held for its path alone or not; AT_FDCWD
// for the working directory) into ENTRIES, which has room for
// max_access_entries. Returns the number of entries; 0 when it has none
// beyond its permission bits, or the file system keeps none; -1 with
// errno set when it cannot be read or is longer (ERANGE) or malformed
// (EINVAL).
int read_access_list(int fd, AccessEntry *entries);

// Whether USER may do WANT (ACCESS_* bits) to the object FD of status ST,
// decided as the system decides it from the owner, the permission bits
// and the access list (read here). False also when the list cannot be
// read. The system's other checks (security modules, a remote server)
// may refuse more; nothing grants more.
bool user_may(const UserGroups &user, int fd, const struct stat &st,
              unsigned want);

// Whether GID is the private group of the user UID: that user's primary
// group, named as the user, which the group database lists no other member
// of and no other user of the user database has as primary group. Such a
// group's write permission lets no one else in.
bool is_private_group(uid_t uid, gid_t gid);
