// Splitting and joining file names as strings, without the file system.
#pragma once

#include <stddef.h>

// The start of NAME's last component, trailing slashes included, as a
// pointer into NAME. A name of only slashes yields its final slash; an
// empty name yields NAME itself.
const char *last_component(const char *name);

// last_component for NAME of LENGTH bytes before its null, for a caller
// that measured it already.
const char *last_component_sized(const char *name, size_t length);

// Length of BASE, a string starting at a last component, without its
// trailing slashes but never below 1 unless BASE is empty.
size_t base_length(const char *base);

// Length of NAME's directory part: the bytes before the last component less
// the slashes that separate them from it; 1 when that leaves nothing of a
// name starting with "/", 0 when it leaves nothing of any other name.
size_t dir_length(const char *name);

// A new string holding NAME's directory part, or "." when it has none.
// The caller frees it.
char *dir_name_of(const char *name);

// A new string joining DIR without its trailing slashes and FILE without
// its leading slashes by one "/" where needed. The caller frees it.
char *concat_file_name(const char *dir, const char *file);

// concat_file_name(DIR, BASE) for BASE, a last component as last_component
// finds it, from PREFIX, the PREFIX_LENGTH bytes of concat_file_name(DIR,
// ""): one directory joined to many names is split only once. *LAST gets
// the start of the result's last component, as last_component finds it.
// The caller frees the result.
char *join_last_component(const char *prefix, size_t prefix_length,
                          const char *base, const char **last);

// Cuts the trailing slashes of NAME's last component in place; a name of
// only slashes stays whole. True when anything was removed.
bool trim_trailing_slashes(char *name);
