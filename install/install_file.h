// Installing one file: copy, strip, owner and group, mode, time stamps.
#pragma once

#include <stdint.h>

#include "copy/options.h"

// What every installed file and created directory gets; fixed once the
// command line has been read.
struct InstallSettings {
    uint32_t install_mode; // 12 permission bits
    uint32_t owner_uid;    // -1 leaves the owner unchanged
    uint32_t group_gid;    // -1 leaves the group unchanged
    bool strip_after_copy;
    bool create_directories;
    bool compare_existing; // leave a destination that is already right
};

// Copies SOURCE to DESTINATION under OPTIONS, runs "strip" on the copy when
// SETTINGS ask for it, then gives it the owner, group and mode of SETTINGS
// and, with keep_times, the source's times. With compare_existing (and for
// now without strip), a destination that already is what this would make is
// left untouched and counts as installed. Returns false after reporting a
// failure; a failed stripper ends the process with status 1.
bool install_one_file(const char *source, const char *destination,
                      const InstallSettings &settings, CopyOptions *options);
