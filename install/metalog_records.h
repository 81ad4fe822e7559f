// Reading back the records of a metalog, for finishing it: what each
// recorded name keeps of its record.
#pragma once

#include <stddef.h>

// What finishing keeps of the last record of one name.
struct KeptRecord {
    char *name;  // the path below the root, unescaped; "" for the root
    size_t line; // where the record stands in the metalog, from 1
    char *type;  // the value of type=, or null
    char *owner; // its " uname=... uid=..." words as written, or null
    char *group; // its " gname=... gid=..." words as written, or null
    char *time;  // its " time=..." word as written, or null
    char *extra; // the words of keys that finishing does not compute, or
                 // null
    bool seen;   // met in the tree
};

// The records of one metalog, sorted by name; read_metalog_records fills
// it and free_metalog_records frees it.
struct KeptRecords {
    KeptRecord *items;
    size_t count;
};

// Reads the LENGTH bytes of TEXT, the contents of the metalog NAME, into
// *RECORDS: one record per name, the last one written, sorted by name.
// Blank lines and comments are skipped. A line that is not a record of a
// name at or below the root ("./..." or "."), or whose name does not
// unescape, is reported as "%s:%zu: not a metalog record", and false is
// returned after all lines are read.
bool read_metalog_records(const char *text, size_t length, const char *name,
                          KeptRecords *records);

// The record of NAME (unescaped, "" for the root) in RECORDS, or null.
KeptRecord *find_record(const KeptRecords &records, const char *name);

// Frees what RECORDS holds and empties it.
void free_metalog_records(KeptRecords *records);
