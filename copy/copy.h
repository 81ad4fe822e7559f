// The copy engine's entry: copying one source file to one destination name.
#pragma once

#include <sys/stat.h>

#include "copy/durable.h"
#include "copy/options.h"
#include "copy/pool.h"
#include "copy/staging.h"

// Copies the file SOURCE leads to onto the name DESTINATION under OPTIONS,
// which must pass valid_options (a bad record stops the process).
// DESTINATION_ABSENT tells that the destination is known not to exist.
// *COPIED_INTO_SELF is cleared; RENAME_SUCCEEDED, for moves, may be null
// and is left alone. The copy is made as a new file beside the destination
// and takes its name only when complete; an existing destination is first
// moved aside as its backup when OPTIONS ask for one, and the backup is put
// back when the copy fails. True when the copy was made; false after a
// failure, which was reported and left the old destination in place.
bool copy(const char *source, const char *destination, bool destination_absent,
          CopyOptions *options, bool *copied_into_self, bool *rename_succeeded);

// One operand's copy as the form loop found it: the values that differ
// from one operand to the next travel here, never in the options.
struct CopyJob {
    const char *source;
    const char *destination; // as named, for messages
    // DESTINATION's last component as last_component finds it, a pointer
    // into DESTINATION: split once by whoever built the name.
    const char *last;
    // A descriptor of DESTINATION's directory that the caller holds until
    // the copy is published (see publish_waiting_copies), or -1 to open
    // its directory part here.
    int dir_fd;
    // DESTINATION's status as the caller has just read it through a final
    // link (all zero: there is none), so that it is not looked up again;
    // or null.
    const struct stat *known;
    bool private_dir; // as for start_staging
    // A copy that prints nothing before its data (no backup, no report
    // line, no set of written destinations, a regular source) may skip
    // the look at the destination: staged->check_deferred then tells that
    // place_if_free must be called before finish_copy. Never under
    // SYNC_ALL, where no name is taken before its copy's flush.
    bool defer_lookup;
    // The set of written destinations this copy is checked against and
    // joins once published, or null: only operands that share their name
    // with another can meet a file the run wrote.
    HashTable *written;
    // Make an unnamed copy with FINAL_MODE at once: nothing can open it
    // before it is named, and the caller has made sure that the mode is
    // not narrowed on creation nor changed afterwards.
    bool unnamed_final;
    mode_t final_mode;
    // What new files do with the access list their directory gives them:
    // decided once per directory by a caller that holds it, else for each.
    InheritedAcl inherited_acl;
    // What a worker made of this copy ahead of its turn (see
    // copy/pool.h), or null: the copy is made here from the start.
    PrefetchedCopy *prefetched;
};

// The first half of copy: does everything but the naming for JOB, and
// leaves the complete new file open in STAGED (state FILLED), for the
// caller to change through staged->fd and then end with finish_copy,
// publish_durably or abandon_copy. RUN's batch is published first where
// the copy could tell it waits, and room is made for the copy's data. The
// source as it was opened goes to *SOURCE, its descriptor closed: its
// status must stay there until the copy ends. RUN's options were checked
// when it started. False after a failure, which was reported and undone.
bool stage_copy(CopyRun *run, const CopyJob &job, StagedCopy *staged,
                OpenedSource *source);

// For a copy whose destination was not looked at: links it under the
// destination's name if that is free. Returns 1 when it is in place (the
// copy is then over), 0 when the copy is to replace what stands there
// (the checks passed; also at once for a copy that was looked at), -1
// after a reported and undone failure or refusal.
int place_if_free(StagedCopy *staged, const CopyOptions *options);

// Renames the staged copy over its destination and records it in the set
// of written destinations it joins. False after a failure, which was
// reported and undone.
bool finish_copy(StagedCopy *staged, const CopyOptions *options);

// Removes the staged copy and puts the backup back.
void abandon_copy(StagedCopy *staged, const CopyOptions *options);
