// Whether an existing directory that another user owns could have been
// planted where it is by someone other than that user.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

// Refuses the existing directory FD (any descriptor, O_PATH will do) of
// status ST, with a message naming SHOWN, its owner and why, when another
// user owns it (not root, the effective user or WANTED_OWNER, the one asked
// for, or no_change) and someone else than that user could have made it
// where it is: the directory that holds it belongs to yet another user,
// others may write there, a group that is not the owner's private group
// may, an access list lets another user or group write there, it is
// sticky, or it cannot be examined. Then it may be a plant, with whatever
// mode and contents its owner chose, where a fresh directory was asked
// for; where only its owner could have made it, taking it as it is gives
// no one anything. Returns true when it refused (and reported).
bool refuse_planted_dir(int fd, const struct stat &st, uint32_t wanted_owner,
                        const char *shown);
