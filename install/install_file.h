// Installing one file: copy, strip, owner and group, mode, time stamps.
#pragma once

#include "copy/options.h"
#include "install/compare.h"
#include "support/settings.h"

// Copies SOURCE to DESTINATION under OPTIONS, runs "strip" on the copy when
// SETTINGS ask for it, then gives it the owner, group and mode of SETTINGS
// and, with keep_times, the source's times, all before the copy replaces
// the destination. DIR_FD is a descriptor of DESTINATION's directory that
// the caller holds, or -1 to open its directory part here; KNOWN, when not
// null, is DESTINATION's status (through a final link) as the caller has
// just read it, all zero for none, so that it is not looked up again. With
// compare_existing, a destination that already is what this would make is
// left untouched and counts as installed; it is compared in the directory
// the copy would write into. IDS, when not null, keeps the owner and group
// of files compared in DIR_FD for the next file there. With a metalog in
// SETTINGS, a
// destination outside its root is refused before anything is made, and a
// file installed or left alone is recorded once it is in place (a copy
// that would wait for a shared flush is published first). Returns false
// after reporting a failure, with the old destination left in place; a
// failed stripper ends the process with status 1 once the copy is undone.
bool install_one_file(const char *source, const char *destination, int dir_fd,
                      const struct stat *known, NewFileIds *ids,
                      const InstallSettings &settings, CopyOptions *options);
