// The copy engine's entry: copying one source file to one destination name.
#pragma once

#include <sys/stat.h>

#include "copy/options.h"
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

// The first half of copy: does everything but the naming, and leaves
// the complete new file open in STAGED, for the caller to change through
// staged->fd and then end with finish_copy or abandon_copy. DIR_FD is a
// descriptor of DESTINATION's directory that the caller holds, or -1 to
// open its directory part here. KNOWN, when not null, is DESTINATION's
// status as the caller has just read it through a final link (all zero:
// there is none), so that it is not looked up again. PRIVATE_DIR as for
// start_staging. DEFER_LOOKUP lets a copy that prints nothing before its
// data (no backup, no report line, no set of written destinations, a
// regular source) skip the look at the destination: staged->check_deferred
// then tells that place_if_free must be called before finish_copy. The
// source's status goes to *SOURCE_STATUS, which must stay until then.
// False after a failure, which was reported and undone.
bool stage_copy(const char *source, const char *destination, int dir_fd,
                const struct stat *known, bool private_dir, bool defer_lookup,
                CopyOptions *options, StagedCopy *staged,
                struct stat *source_status);

// For a copy whose destination was not looked at: links it under the
// destination's name if that is free. Returns 1 when it is in place (the
// copy is then over), 0 when the copy is to replace what stands there
// (the checks passed; also at once for a copy that was looked at), -1
// after a reported and undone failure or refusal.
int place_if_free(StagedCopy *staged, CopyOptions *options);

// Renames the staged copy over its destination and records it among the
// written destinations. False after a failure, which was reported and
// undone.
bool finish_copy(StagedCopy *staged, CopyOptions *options);

// Removes the staged copy and puts the backup back.
void abandon_copy(StagedCopy *staged, const CopyOptions *options);
