// Turning the owner and group options into numeric ids.
#pragma once

#include "support/settings.h"

// Resolves OWNER_TEXT and GROUP_TEXT (either may be null, giving no_change) as
// a user or group name, or failing that as a number of at most 4294967295.
// Otherwise, with ACCEPT_UNKNOWN, the text stands as a name that this system
// does not know: named, with the id no_change. Without it, reports "invalid
// user %s" or "invalid group %s" and exits 1.
OwnerAndGroup resolve_owner_and_group(const char *owner_text,
                                      const char *group_text,
                                      bool accept_unknown);
