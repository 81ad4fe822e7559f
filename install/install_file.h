// Installing one file: copy, strip, owner and group, mode, time stamps.
#pragma once

#include "copy/copy.h"
#include "copy/options.h"
#include "install/compare.h"
#include "support/settings.h"

// One operand to install, as the form loop found it.
struct InstallJob {
    CopyJob copy;    // what the copy engine needs of it
    NewFileIds *ids; // -C's owner and group of files in copy.dir_fd, or null
};

// Whether NAME, whose last component starts at LAST, may be installed
// where SETTINGS record what is installed: always without a metalog; with
// one, false after reporting that NAME lies outside its root. *PATH, when PATH
// is not null, gets the path to record for NAME (the caller frees it), or null
// without a metalog.
bool metalog_admits(const InstallSettings &settings, const char *name,
                    const char *last, char **path);

// Copies JOB's source to its destination under RUN's options, runs
// "strip" on the copy when SETTINGS ask for it, then gives it the owner,
// group and mode of SETTINGS and, with keep_times, the source's times, all
// before the copy replaces the destination. With compare_existing, a
// destination that already is what this would make is left untouched and
// counts as installed; it is compared in the directory the copy would
// write into, and JOB's ids keep the owner and group looked up for the
// next file there. With a metalog in SETTINGS, a destination outside its
// root is refused before anything is made, and a file installed or left
// alone is recorded once it is in place (the batch is published first).
// A copy may wait in RUN's batch to share a flush: it is published at the
// next barrier, and its failure is then reported and told by
// publish_waiting_copies. Returns false after reporting a failure, with
// the old destination left in place; a failed stripper ends the process
// with status 1 once the copy is undone.
bool install_one_file(CopyRun *run, const InstallJob &job,
                      const InstallSettings &settings);
