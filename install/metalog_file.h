// Reading a metalog whole and replacing it in one step, for finishing it.
#pragma once

#include <sys/types.h>

#include "install/metalog.h"

// The whole contents of the metalog LOG into *TEXT, read through a
// descriptor of its own opened from the one LOG holds (the file may be
// open for appending only). False after reporting "cannot read metalog
// %s"; *TEXT is then the caller's to free all the same.
bool read_metalog(const Metalog *log, MetalogLines *text);

// Puts TEXT in place of the metalog LOG, with mode MODE: a new file beside
// it, on disk before it takes the name, so that readers and a crash see
// the old metalog or the whole new one; the fatal signals wait until it
// has. False after reporting "cannot write to metalog %s", with nothing
// left beside the metalog.
bool replace_metalog(const Metalog *log, const MetalogLines &text, mode_t mode);
