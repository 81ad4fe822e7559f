// Recording the working directory so that it can be returned to later.
#pragma once

// A remembered working directory. After a successful save exactly one of
// the two is in use: DESCRIPTOR (with PATH null) or PATH (with DESCRIPTOR
// -1). After a failed save DESCRIPTOR is -1 and PATH is null.
struct SavedDir {
    int descriptor; // open descriptor of the directory, or -1
    char *path;     // its absolute name, owned by the record, or null
};

// Records the working directory in SAVED: an open descriptor when "." can
// be opened, else the directory's name. Returns 0, or -1 with errno from the
// name lookup when neither works.
int save_working_dir(SavedDir *saved);

// Makes the directory SAVED records the working directory again. Returns
// 0, or -1 with errno from fchdir or chdir_long; the process then stays
// where it is.
int restore_working_dir(const SavedDir *saved);

// Closes the descriptor and releases the name SAVED holds. Needed once after
// a successful save; harmless after a failed one.
void free_saved_dir(SavedDir *saved);

// A new string holding the absolute name of the working directory, which
// the caller frees; null with errno set when it cannot be determined. Ends
// the process when memory runs out.
char *get_working_dir_name();

// Report that the working directory could not be recorded, or returned to,
// with the text of ERRNUM when it is not 0, and exit with exit_failure.
[[noreturn]] void report_cwd_save_failure(int errnum);
[[noreturn]] void report_cwd_restore_failure(int errnum);
