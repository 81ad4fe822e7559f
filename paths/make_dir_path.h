// Creating a directory together with its missing leading directories.
#pragma once

#include <stdint.h>

// An owner or group id of all bits set: leave that id as it is, as chown
// takes -1.
constexpr uint32_t no_change = UINT32_MAX;

// Creates the directory NAME and every missing directory above it, the
// leading ones with LEADING_MODE and the last with FINAL_MODE (the latter
// under the caller's umask), and gives each one created OWNER and GROUP
// (no_change for none). An existing final directory is accepted
// untouched when EXISTING_OK; otherwise it gets the owner and group, and
// FINAL_MODE when that has set-user-ID, set-group-ID or sticky bits.
// Existing leading directories are never changed. When ANNOUNCE_FORMAT is
// not null it is printed as a diagnostic, with the quoted name, for every
// directory created. Prints its own diagnostics; true when no step failed.
// Components that exist are followed, links included, but what this call
// makes, and anything found below it, is entered and changed only through
// descriptors opened without following links.
// The working directory is not changed, so *RETURN_ERROR, which would
// receive the error of a failed return to it, is left as it is.
// When DIR_FD is not null, *DIR_FD receives on success a close-on-exec
// O_DIRECTORY descriptor of the final directory, made or found (read-only,
// or O_PATH where it cannot be read), good as the directory of the *at
// calls, which the caller closes; -1 on failure.
bool make_dir_path(const char *name, uint32_t final_mode, uint32_t leading_mode,
                   uint32_t owner, uint32_t group, bool existing_ok,
                   const char *announce_format, int *return_error,
                   int *dir_fd = nullptr);
