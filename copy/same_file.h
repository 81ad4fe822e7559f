// Deciding whether a source and a destination that lead to one file may
// still be copied.
#pragma once

#include <sys/stat.h>

#include "copy/options.h"

// Whether SOURCE may be copied onto DESTINATION; the statuses are theirs
// taken through symbolic links. False only when they lead to one file and
// replacing DESTINATION would destroy the source's data. Never fails:
// names whose own status cannot be read are allowed.
bool same_file_allowed(const char *source, const struct stat *source_status,
                       const char *destination,
                       const struct stat *destination_status,
                       const CopyOptions *options);

// Whether A and B name the same entry of the same directory: equal last
// components (trailing slashes aside) in directories of one identity.
// False, with errno set, when a directory's status cannot be read; prints
// nothing.
bool same_file_name(const char *a, const char *b);
