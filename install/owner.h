// Turning the owner and group options into numeric ids.
#pragma once

#include <stdint.h>

// The ids to give installed files; -1 (all bits set) leaves one unchanged.
struct OwnerAndGroup {
    uint32_t owner_uid;
    uint32_t group_gid;
};

// Resolves OWNER_TEXT and GROUP_TEXT (either may be null, giving -1) as a
// user or group name, or failing that as a number of at most 4294967295.
// Reports "invalid user %s" or "invalid group %s" and exits 1 otherwise.
OwnerAndGroup resolve_owner_and_group(const char *owner_text,
                                      const char *group_text);
