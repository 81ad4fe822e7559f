// The record of what a run installed, as mtree lines that an archiver reads
// to give the entries owners and modes the files on disk lack.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "install/owner.h"
#include "paths/make_dir_path.h"

// A growing text of whole records.
struct MetalogLines {
    char *text;
    size_t length;
    size_t capacity;
};

// The metalog of one run; filled by open_metalog, never freed.
struct Metalog {
    int fd;                // the file, open for appending
    const char *name;      // as the user gave it, for messages
    const char *root_name; // the root as the user gave it, for messages
    char *root;            // absolute, links of its existing part resolved
    size_t root_length;
    char *owner_words; // " uname=... uid=..." of every record
    char *group_words; // likewise, or null: each file's own group
    uint32_t cached_gid;
    char *cached_gid_words;      // the words of cached_gid, or null
    char *cached_dir;            // the last directory part looked up, as given
    char *cached_prefix;         // and as recorded, or null when outside
    size_t cached_prefix_length; // its length
    // The words from " type=" to the mode of the last record, and what
    // they were made of (the type a literal): the records of one run
    // mostly share them.
    MetalogLines cached_middle;
    const char *middle_type;
    uint32_t middle_mode;
    gid_t middle_gid;
    MetalogLines file_path; // what file_metalog_path last gave
    MetalogLines pending;   // records not yet written
    bool source_date_set;   // SOURCE_DATE_EPOCH gives every record's time
    uint64_t source_date;   // its seconds
};

// Opens FILE for appending, creating it with mode 0644 less USER_UMASK, or
// the one there, its directory reached through trusted links only (see
// open_trusted). Only a regular file of the effective user's with no
// other name is taken: a symbolic link, a FIFO (never waited on), a
// device, another user's file or one with hard links is refused, saying
// which. A set SOURCE_DATE_EPOCH must be seconds since the epoch
// ("invalid SOURCE_DATE_EPOCH %s" ends the process). ROOT (null for "/")
// is where recorded paths start. The owner of every record is OWNER_TEXT
// as IDS resolved it (a name with its id when known, a number as uid=),
// else the effective user; likewise the group, else each file's own.
// Reports "cannot open metalog %s", or the refusal, and ends the process
// with status 1 on failure.
void open_metalog(Metalog *log, const char *file, const char *root,
                  mode_t user_umask, const char *owner_text,
                  const char *group_text, const OwnerAndGroup &ids);

// NAME, whose last component (as last_component finds it) starts at LAST,
// relative to the root as the metalog writes it ("./usr/bin/x",
// escaped), for the caller to free: the links of its existing directory
// part are resolved, its last component and anything missing are taken as
// spelled. Null when NAME is the root itself; *OUTSIDE is set, and "%s is
// outside the metalog root %s" reported, when it is not below the root
// ("the metalog root %s does not exist" when that is why).
char *metalog_path(Metalog *log, const char *name, const char *last,
                   bool *outside);

// metalog_path of a file's NAME into a buffer of LOG's, valid until the
// next call: one allocation per run, not per file.
const char *file_metalog_path(Metalog *log, const char *name, const char *last,
                              bool *outside);

// Records PATH (from metalog_path) of TYPE ("file" or "dir"), with
// permission bits MODE; ST gives the group when none was named, and with
// WITH_SIZE the size, with WITH_TIME the modification time (the time of
// SOURCE_DATE_EPOCH replaces it, and is given to every record, when set).
// The record waits with others for one write; see flush_metalog.
void add_metalog_record(Metalog *log, const char *path, const char *type,
                        uint32_t mode, const struct stat &st, bool with_size,
                        bool with_time);

// Records the directories in MADE and, unless it is among them, the
// existing directory NAMED_PATH (from metalog_path, or null for none) open
// as NAMED_FD, all with permission bits MODE. Those at or above the root
// are left out: the package is unpacked into them, and they are not its
// own.
void record_dirs(Metalog *log, const MadeDirs &made, uint32_t mode,
                 const char *named_path, int named_fd);

// Writes the records not yet written when the run ends early: every such
// end has status 1 already, since a run that goes to its end flushes
// first, so a failure here is only told. Nothing without an open metalog.
void write_pending_metalog(Metalog *log);

// What follows a refused change of owner or group in a run that records
// into LOG: null when LOG is, else the advice to record the owners
// without giving the files away, untranslated: looking it up would set up
// the locale of every run.
const char *unprivileged_hint(const Metalog *log);

// Takes the exclusive lock that every process holds while it changes the
// metalog's file, waiting five seconds at most, since anyone who may read
// the file may take it. Returns 0, or -1 with errno set (EWOULDBLOCK when
// the wait ran out).
int lock_metalog(Metalog *log);

// Lets that lock go.
void unlock_metalog(Metalog *log);

// Appends the records not yet written to the metalog with one write under
// an exclusive lock, so that records of processes appending at once
// neither mix nor vanish; a write that fails is cut off again, leaving
// whole lines only. The lock is waited for five seconds at most, since
// anyone who may read the file may take it. Recording does this itself
// once enough records wait; the run calls it at its end. Reports "cannot
// write to metalog %s" (with why, or that the lock stayed taken) and ends
// the process with status 1 on failure; likewise with "metalog %s was
// finished while this run wrote to it" when a finishing run replaced the
// file while this one waited for the lock.
void flush_metalog(Metalog *log);

// The pieces of a record, for whoever writes records of its own.

// Appends LENGTH bytes of TEXT, or the string TEXT.
void add_metalog_text(MetalogLines *lines, const char *text, size_t length);
void add_metalog_string(MetalogLines *lines, const char *text);

// Appends LENGTH bytes of TEXT with every byte that would end a word or a
// line, start a comment or an escape, split a keyword from its value or
// make a pattern of a name as \ooo, which the readers of the format turn
// back into the byte: any name round-trips.
void add_metalog_escaped(MetalogLines *lines, const char *text, size_t length);

// Appends N in BASE (8 or 10).
void add_metalog_number(MetalogLines *lines, uintmax_t n, unsigned base);

// Appends " time=SECONDS.NANOSECONDS", the nanoseconds in nine digits.
void add_metalog_time(MetalogLines *lines, uintmax_t seconds,
                      uintmax_t nanoseconds);

// Appends the owner words of LOG's records (" uname=... uid=...").
void add_metalog_owner(const Metalog *log, MetalogLines *lines);

// Appends the group words of LOG's records; for a file of group GID when
// the run named none.
void add_metalog_group(Metalog *log, MetalogLines *lines, gid_t gid);
