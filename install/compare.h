// Deciding whether an existing destination is already what installing
// would make it, so that it can be left alone.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "copy/options.h"
#include "support/settings.h"

// The unit in which contents are read and compared: few reads for a big
// file, while a small file's buffers are only as large as the file.
constexpr size_t compare_block_size = size_t{256} * 1024;

// What installing gives a file besides its bytes.
struct WantedAttributes {
    uid_t owner;
    gid_t group;
    mode_t mode;      // the 12 permission bits
    bool match_mtime; // the times are kept, so the modification time counts
    timespec mtime;
};

// The owner and group that installing gives every file of one directory,
// worked out for its first file and kept by the caller for the others.
struct NewFileIds {
    bool known; // false until the first file's comparison fills the rest
    uid_t owner;
    gid_t group;
};

// Fills WANTED with what installing under SETTINGS gives DESTINATION: the
// ids of SETTINGS, else the effective user and the group that a new file in
// DESTINATION's directory gets (that directory read through DIR_FD when it
// is not negative, else by name); with KEEP_TIMES also the modification
// time of SOURCE_STATUS. IDS, when not null, keeps the owner and group for
// the directory's next files: filled when not known, used when known.
// Returns false, with errno set, when the group depends on the directory
// and its status cannot be read. Prints nothing.
bool wanted_attributes(const char *destination, int dir_fd,
                       const InstallSettings &settings, bool keep_times,
                       const struct stat &source_status, NewFileIds *ids,
                       WantedAttributes *wanted);

// Whether DEST, the status of an existing file, has WANTED's owner, group
// and permission bits, and its modification time when that counts.
bool attributes_match(const struct stat &dest, const WantedAttributes &wanted);

// Whether bytes 0 to SIZE of the files open as A and B are equal. Reads in
// large blocks from offset 0 (the file offsets are not used) and stops at
// the first difference. Returns 1 when equal, 0 when different or when a
// file ends early, -1 with errno set by pread when reading fails.
int same_content(int a, int b, off_t size);

// Whether the existing file NAME in the directory DIR_FD (AT_FDCWD for
// the working directory) is already what the file open as FD (status
// FD_STATUS, a regular file) would become: a regular file, never a
// symbolic link, not FD's own file, of FD's size, with WANTED's
// attributes and the same bytes. The sizes are compared before anything is
// read. NAME is opened once, without following a final link and without
// changing its access time; a file that cannot be opened or read is not
// the same. Prints nothing and changes nothing. When DEST_STATUS is not
// null it receives the file's status when the result is true.
bool descriptor_matches_destination(int fd, const struct stat &fd_status,
                                    int dir_fd, const char *name,
                                    const WantedAttributes &wanted,
                                    struct stat *dest_status);

// Whether installing SOURCE as DESTINATION under SETTINGS (KEEP_TIMES for
// -p) would change nothing, so that the file is to be left alone; a
// destination already written in this run (in WRITTEN, which may be null)
// is never left alone, and one left alone is recorded there. DIR_FD holds
// DESTINATION's directory, which the copy would write into (AT_FDCWD for a name
// without a directory part); IDS as for wanted_attributes. Any failure counts
// as "not the same", for the installation to report. Prints nothing. When true,
// *DEST_STATUS receives the destination's status.
bool destination_already_right(const char *source, const char *destination,
                               int dir_fd, const InstallSettings &settings,
                               NewFileIds *ids, bool keep_times,
                               HashTable *written, struct stat *dest_status);
