// Creating a directory together with its missing leading directories.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "support/settings.h"

// One directory that make_dir_path created.
struct MadeDir {
    char *name;     // the name given, up to and including this directory
    uint32_t group; // the group it got
};

// The directories one call created, oldest first; free_made_dirs frees.
struct MadeDirs {
    MadeDir *dirs;
    size_t count;
};

// What one call of make_dir_path is to make.
struct DirRequest {
    uint32_t final_mode;   // the last directory's, under the caller's umask
    uint32_t leading_mode; // the missing ones above it
    uint32_t owner;        // for each one created; no_change for none
    uint32_t group;        // likewise
    bool existing_ok;      // an existing last directory stays untouched
    const char *announce_format; // null, or printed for each one created
    MadeDirs *made;              // null, or receives each one created
    const char *ids_hint;        // null, or printed (translated) after an owner
                                 // or group that the user may not give
};

// Creates the directory NAME and every missing directory above it as
// REQUEST says. An existing final directory is accepted untouched when
// existing_ok; otherwise it gets the owner and group, and final_mode when
// that has set-user-ID, set-group-ID or sticky bits. Existing leading
// directories are never changed. When announce_format is not null it is
// printed as a diagnostic, with the quoted name, for every directory
// created. Prints its own diagnostics; true when no step failed.
// A symbolic link among the components that exist is followed only when
// trusted (owned by root or the effective user, or by the owner of what it
// points to); another one fails the call with a message naming it, and
// nothing is made. What this call makes, and anything found below it, is
// entered and changed only through descriptors opened without following
// links; a directory it has just made that turns out to be another user's
// (one put in its place meanwhile) fails the call. An existing final
// directory, with or without existing_ok, is refused when another user
// (not root, the effective user or the requested owner) owns it and
// someone else could have made it there: the directory that holds it
// belongs to yet another user, or others, a group other than the owner's
// private one, or an access list may write there, or it is sticky. The
// message names the owner and the reason. Directories only passed
// through are never refused for that.
// The working directory is not changed, so *RETURN_ERROR, which would
// receive the error of a failed return to it, is left as it is.
// When DIR_FD is not null, *DIR_FD receives on success a close-on-exec
// O_DIRECTORY descriptor of the final directory, made or found (read-only,
// or O_PATH where it cannot be read or where the whole name existed), good
// as the directory of the *at calls, which the caller closes; -1 on
// failure.
bool make_dir_path(const char *name, const DirRequest &request,
                   int *return_error, int *dir_fd = nullptr);

// make_dir_path for NAME that the caller has already looked up whole, as
// make_dir_path looks it up (links followed only when trusted), and holds
// as FD (O_PATH will do): FD is judged as an existing final directory is
// there, without a second lookup. FD is the call's: on success it goes to
// *DIR_FD when that is not null (closed otherwise), on failure it is
// closed and *DIR_FD is -1. Prints its own diagnostics.
bool take_existing_dir(int fd, const char *name, const DirRequest &request,
                       int *dir_fd = nullptr);

// Frees the names of MADE and its array, and empties it.
void free_made_dirs(MadeDirs *made);
