// The set of destinations written during one run, so that a second source
// mapping to the same name does not overwrite the first one's copy.
#pragma once

#include <sys/stat.h>

#include "copy/options.h"
#include "hash/hash.h"

// Gives CO a new, empty set in created_files. When memory runs out the
// field stays null and the check is off for the run; nothing is reported.
void start_created_set(CopyOptions *co);

// Whether NAME, whose status (through its links) is STATUS, was recorded
// in SET. Always false without a set.
bool created_earlier(const HashTable *set, const char *name,
                     const struct stat *status);

// Records NAME, the file of STATUS just written under it, in SET; nothing
// without a set. The status comes from the written file's descriptor, not
// from a lookup of NAME that someone could redirect. Ends the process when
// memory runs out.
void note_created_file(HashTable *set, const char *name,
                       const struct stat *status);
