// Changing to a directory whose name may exceed the platform's limit.
#pragma once

// A cursor value that is no descriptor: names opened relative to it are
// opened unchanged, relative to the working directory.
constexpr int CURSOR_WORKING_DIR = -3041965;

// Makes DIR, a name of any length, the working directory. DIR is edited
// while it is walked and is as it was on return. Returns 0, or -1 with
// errno from the step that failed (ENAMETOOLONG when a run of 4096 bytes
// holds no slash); on failure the working directory is unchanged and every
// descriptor opened on the way is closed.
int chdir_long(char *dir);

// Opens NAME relative to the directory DIR_FD (or CURSOR_WORKING_DIR) with
// FLAGS, which must not ask for creation. Returns the new descriptor, never
// 0, 1 or 2, or -1 with errno from the open (or from entering DIR_FD). The
// working directory is changed for the open and restored; when it cannot be
// recorded or returned to, the process is ended with a diagnostic.
int open_relative(int dir_fd, const char *name, int flags);

// Releases a walk's cursor: closes CURSOR when it is a real descriptor.
void cdb_free(int cursor);
