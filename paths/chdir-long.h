// Changing to a directory whose name may exceed the platform's limit.
#pragma once

// Makes DIR, a name of any length, the working directory. DIR is edited
// while it is walked and is as it was on return. Returns 0, or -1 with
// errno from the step that failed (ENAMETOOLONG when a run of 4096 bytes
// holds no slash); on failure the working directory is unchanged and every
// descriptor opened on the way is closed.
int chdir_long(char *dir);

// Opens NAME relative to the directory DIR_FD (AT_FDCWD: the working
// directory) with FLAGS, which must not ask for creation. Returns the new
// descriptor, never 0, 1 or 2, or -1 with errno from the open (or from
// entering DIR_FD). For another directory the working directory is changed
// for the open and restored; when it cannot be recorded or returned to, the
// process is ended with a diagnostic.
int open_relative(int dir_fd, const char *name, int flags);
