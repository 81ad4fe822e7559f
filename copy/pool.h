// Copies made ahead of their turn on worker threads: the sources of a run
// with many operands are opened, copied into unnamed new files and given
// their times in parallel, while the one thread that publishes takes them
// in operand order and makes every decision that depends on the operands
// before (names, messages, backups, the written set, flushes).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "copy/file_data.h"
#include "support/inherited_acl.h"

struct CopyPool;
struct CopyRun;

// One operand's copy as a worker left it. Whatever it holds is the
// publishing thread's once taken.
struct PrefetchedCopy {
    // The source as opened ahead: found is 1 when opened.fd is open, or
    // was, for the data now in fd; else 0, and the copy is made as if
    // nothing had been done ahead (a missing or unreadable source, a link
    // on the way, any failure: it is met again, and reported, in turn).
    int found;
    OpenedSource opened;
    int fd;          // the unnamed new file, or -1
    bool mode_final; // fd was made with the final mode
    bool filled;     // fd holds the source's data and, asked for, times
    // How many files copies had taken a name from when the source was
    // opened: one of those taken since may be the source itself.
    size_t displaced_before;
    uint64_t reserved; // bytes of free space counted for fd's data
    // fd's status once its data and times are in, where the plan asks.
    struct stat status;
    bool status_read;
};

// The operands one form copies into one directory.
struct PoolPlan {
    char *const *sources;
    size_t count;
    int dir_fd; // held by the caller until the pool is stopped
    bool unnamed_final;
    mode_t final_mode;
    InheritedAcl inherited_acl;
    // Each copy's status is recorded (a metalog): read by its worker,
    // which spares the publishing thread the call.
    bool want_status;
    // How many workers to start, from 0 to pool_worker_limit, whatever the
    // operands and processors; SIZE_MAX: as those make the run fastest.
    size_t workers;
};

// The most workers a pool starts.
constexpr size_t pool_worker_limit = 16;

// Starts worker threads for PLAN's copies under RUN's options, where they
// would make the run faster (enough operands, more than one processor,
// descriptors to spare, new files made without a name); RUN then keeps
// the pool. Nothing otherwise: each copy is made in its turn.
void start_copy_pool(CopyRun *run, const PoolPlan &plan);

// The copy of operand INDEX, the next in order, once its worker is done
// with it; null without a pool or where no worker has taken it yet (the
// copy is then made in its turn). Give it back with release_prefetched,
// null too, once the operand's turn is over.
PrefetchedCopy *take_prefetched(CopyRun *run, size_t index);

// Whether the source of AHEAD may have been replaced by a copy named since
// it was opened: its name may then lead to that copy, and it is opened
// again.
bool source_displaced(const CopyRun *run, const PrefetchedCopy *ahead);

// Closes what AHEAD still holds; found becomes 0.
void drop_prefetched(CopyRun *run, PrefetchedCopy *ahead);

// Ends the turn of the operand taken last: what its copy left of AHEAD
// (null: none) is closed, and the workers may go one further.
void release_prefetched(CopyRun *run, PrefetchedCopy *ahead);

// Records that a copy took the name of the file DEVICE/INODE from it, so
// that a source POOL opened ahead that is that file is opened again.
void note_displaced(CopyPool *pool, dev_t device, ino_t inode);

// Before the copy in turn makes SIZE bytes itself: where the copies made
// ahead hold free space it may need, they are given up and made again
// after it; until its turn ends, workers leave that room to it.
void make_room_beside_pool(CopyRun *run, off_t size);

// Stops the workers, closes every copy they made that was not taken, and
// forgets the pool. Nothing without one.
void stop_copy_pool(CopyRun *run);
