// Installing one file: copy, strip, owner and group, mode, time stamps.
#pragma once

#include <stdint.h>

#include "copy/options.h"
#include "paths/make_dir_path.h"

// What every installed file and created directory gets; fixed once the
// command line has been read.
struct InstallSettings {
    uint32_t install_mode; // 12 permission bits
    uint32_t owner_uid;    // no_change leaves the owner as it is
    uint32_t group_gid;    // no_change leaves the group as it is
    bool strip_after_copy;
    bool create_directories;
    bool compare_existing; // leave a destination that is already right
};

// Copies SOURCE to DESTINATION under OPTIONS, runs "strip" on the copy when
// SETTINGS ask for it, then gives it the owner, group and mode of SETTINGS
// and, with keep_times, the source's times, all before the copy replaces
// the destination. DIR_FD is a descriptor of DESTINATION's directory that
// the caller holds, or -1 to open its directory part here. With
// compare_existing, a destination that already is what this would make is
// left untouched and counts as installed. Returns false after reporting a
// failure, with the old destination left in place; a failed stripper ends
// the process with status 1 once the copy is undone.
bool install_one_file(const char *source, const char *destination, int dir_fd,
                      const InstallSettings &settings, CopyOptions *options);
