// The copy engine's options record and its consistency check.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "backup/backup_name.h"
#include "copy/durable.h"
#include "hash/hash.h"
#include "support/inherited_acl.h"

// How symbolic links among the names are treated. The engine implements
// only the policy the installer uses; the lower values are left to
// narrower policies.
enum LinkFollowing : uint32_t {
    FOLLOW_ALWAYS = 4, // every name is examined through its links
};

// Whether a question is asked before a destination is replaced.
enum PromptMode : uint32_t {
    PROMPT_DEFAULT = 4, // nothing was requested: never ask
};

// Where the copy leaves holes.
enum SparseMode : uint32_t {
    SPARSE_NEVER = 1,  // write every block
    SPARSE_AUTO = 2,   // seek over zero blocks of a source that has holes
    SPARSE_ALWAYS = 3, // seek over every zero block
};

// What the engine is asked to do; owned by the caller for the whole run.
// The engine reads it and only stores the set of written destinations.
struct CopyOptions {
    BackupMethod backup_type;
    bool specials_as_regular; // read devices, FIFOs, sockets as data
    LinkFollowing link_following;
    bool remove_existing_first; // unlink a non-directory destination
    bool remove_after_open_fails;
    bool hard_link;
    PromptMode prompt_mode;
    bool rename_first;
    bool may_chown; // the process may give files away
    bool stay_on_device;
    bool keep_owner;
    bool keep_mode;
    bool keep_times; // give the copy the source's times
    bool keep_links;
    bool keep_required; // failing to keep an attribute fails
    bool recurse;
    bool use_fixed_mode; // create every copy with fixed_mode
    mode_t fixed_mode;
    // Create a copy made without a name with final_mode instead: nothing
    // can open it before it is named, and the caller has made sure that
    // the mode is not narrowed on creation and is not changed afterwards.
    bool unnamed_final;
    mode_t final_mode;
    // What new files do with the access list their directory gives them:
    // decided once per directory by a caller that holds it, else for each.
    InheritedAcl inherited_acl;
    SparseMode sparse_mode;
    bool symbolic_link;
    mode_t mode_mask;
    bool only_if_newer;
    bool report_copies; // one line on standard output per copy
    bool input_is_terminal;
    HashTable *created_files; // destinations written this run, or null
    HashTable *seen_sources;
    SyncMode sync_mode; // what is on disk before a copy is named
};

// True when CO is consistent. A failed check is a bug in the caller and
// stops the process through an assertion failure naming the check; the
// check is made in every build, since a bad record could damage files.
bool valid_options(const CopyOptions *co);

// Fills CO with the installer's values: no backups, links followed, every
// copy created with mode 0600, holes kept, no set of written destinations,
// replacements flushed.
void fill_install_options(CopyOptions *co);
