// The copy engine's entry: copying one source file to one destination name.
#pragma once

#include "copy/options.h"

// Copies the file SOURCE leads to onto the name DESTINATION under OPTIONS,
// which must pass valid_options (a bad record stops the process).
// DESTINATION_ABSENT tells that the destination is known not to exist.
// *COPIED_INTO_SELF is cleared; RENAME_SUCCEEDED, for moves, may be null
// and is left alone. An existing destination is removed or moved aside as
// its backup first, and the backup is put back when the copy fails. True
// when the copy was made; false after a failure, which was reported.
bool copy(const char *source, const char *destination, bool destination_absent,
          CopyOptions *options, bool *copied_into_self, bool *rename_succeeded);
