// The text that --version prints.
#pragma once

#include <stdio.h>

// The copyright line's format: a string for the copyright sign, then the
// year as a decimal integer; no line break at the end.
extern const char version_etc_copyright[];

// Writes to STREAM the line naming COMMAND_NAME, PACKAGE and VERSION, the
// copyright line, the licence paragraph and a "Written by" line naming the
// authors that follow, a list of strings ended by a null pointer (at least
// one). Past nine authors, the rest are summed up as "others".
void print_version_text(FILE *stream, const char *command_name,
                        const char *package, const char *version, ...);
