// What the install command line fixes for every file and directory: the
// settings, and the ids to give them. Here rather than in install/, since
// the directory walks of paths/ take the same ids and may not look up
// into install/.
#pragma once

#include <stdint.h>

// An owner or group id of all bits set: leave that id as it is, as chown
// takes -1.
constexpr uint32_t no_change = UINT32_MAX;

// The ids to give installed files; no_change leaves one as it is.
struct OwnerAndGroup {
    uint32_t owner_uid;
    uint32_t group_gid;
    bool owner_named; // the text was taken as a name, known or not
    bool group_named;
};

struct Metalog;

// What every installed file and created directory gets; fixed once the
// command line has been read.
struct InstallSettings {
    uint32_t install_mode; // 12 permission bits
    uint32_t owner_uid;    // no_change leaves the owner as it is
    uint32_t group_gid;    // no_change leaves the group as it is
    bool strip_after_copy;
    bool create_directories;
    bool compare_existing; // leave a destination that is already right
    Metalog *metalog;      // where each success is recorded, or null
};
