// Finishing a metalog: rewriting it as the complete description of the
// staged tree, in the order and form that every reader of it accepts.
#pragma once

#include <sys/types.h>

// What the command line of a finishing run gives.
struct FinishRequest {
    const char *metalog_file; // --metalog, or null
    const char *metalog_root; // --metalog-root, or null
    const char *owner_text;   // -o, or null
    const char *group_text;   // -g, or null
    bool unprivileged;        // unknown -o and -g names are taken as given
    mode_t user_umask;        // for a metalog that is made here
    char **operands;
    int operand_count; // none are allowed
};

// Runs --finish-metalog: replaces the metalog, under the lock that appends
// take, with a new file holding one record per entry of the root (the
// root itself first as ".", every directory before what it holds, names
// sorted): what the metalog recorded keeps its owner, group and time; the
// rest gets the owner and group of -o and -g (else the effective user and
// each entry's own group); the mode, size, link target and SHA-256 digest
// are read from the tree, and SOURCE_DATE_EPOCH, when set, is every
// record's time. A recorded entry that is gone or changed its type, an
// entry that cannot be read or described, or a metalog line that is not
// a record, is reported and leaves the metalog as it was. Without digests
// (a build without the library, or a library that cannot be loaded) that
// is said once, and the records have none. Usage errors end the process
// with status 1; otherwise returns the exit status, 0 or 1.
int finish_metalog(const FinishRequest &request);
