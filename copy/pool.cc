// Copies made ahead of their turn on worker threads.
#include "copy/pool.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "copy/durable.h"
#include "copy/staging.h"
#include "paths/resolve.h"
#include "support/alloc.h"
#include "support/diagnostics.h"

// Fewer operands are copied faster by one thread than the workers start.
constexpr size_t least_operands = 16;
// Small files need no more workers than this: with the publishing thread
// making copies too while it waits, more only contend for the directory
// (1,000 files of 4 KiB: 28.5 ms with two, 40.6 ms with four).
constexpr size_t small_file_workers = 2;
// Large ones keep more busy (200 files of 1 MiB: 45 ms with two, 25 ms
// with six): once the first copies show they are large, up to this many
// work.
constexpr size_t most_workers = 6;
constexpr size_t sampled_copies = 32;
constexpr uint64_t large_copy = uint64_t{256} * 1024;
// Copies made ahead at most: each holds up to two descriptors, and a run
// of many small files needs no more to keep the workers busy.
constexpr size_t most_ahead = 256;
// The copies made ahead hold at most this share of the free space.
constexpr uint64_t space_share = 8;
// Small: the workers call only the kernel and the data copy.
constexpr size_t worker_stack = size_t{256} * 1024;

struct PoolItem {
    std::atomic<uint32_t> ready; // the worker is done with copy
    PrefetchedCopy copy;
};

struct CopyPool {
    PoolPlan plan;
    const CopyOptions *options;
    PoolItem *items; // plan.count of them
    size_t window;   // how far ahead of the publishing thread workers go
    std::atomic<size_t> next;  // the next operand a worker takes
    std::atomic<size_t> taken; // the operands whose turn is over
    // Workers that wait for the window to move sleep on window_turn
    // until taken reaches wake_at.
    std::atomic<uint32_t> window_turn;
    std::atomic<uint32_t> sleepers;
    std::atomic<size_t> wake_at;
    std::atomic<uint32_t> stopping;
    std::atomic<size_t> awaited; // the operand the publisher waits for
    std::atomic<bool> no_unnamed;
    std::atomic<bool> no_lookup;
    std::atomic<uint64_t> reserved;   // free space the copies ahead hold
    std::atomic<uint64_t> own_bytes;  // the copy in turn makes that many
    uint64_t free_bytes;              // when the pool started
    std::atomic<uint64_t> used_bytes; // by the copies taken since
    FileKey *displaced;               // the publishing thread's alone
    size_t displaced_capacity;
    std::atomic<size_t> displaced_count;
    pthread_t threads[pool_worker_limit];
    size_t thread_count;
    size_t worker_count;  // as started
    size_t worker_limit;  // as many as may work once copies are large
    uint64_t taken_bytes; // of the sources of the copies taken
};

static void futex_wait(std::atomic<uint32_t> *word, uint32_t value)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE,
            value, nullptr, nullptr, 0);
}

static void futex_wake(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE,
            INT_MAX, nullptr, nullptr, 0);
}

// Counts SIZE bytes against the free space the copies ahead may hold.
static bool reserve_space(CopyPool *pool, uint64_t size)
{
    uint64_t used = pool->used_bytes.load();
    uint64_t left = pool->free_bytes > used ? pool->free_bytes - used : 0;
    uint64_t before = pool->reserved.fetch_add(size);
    // The copy the publishing thread makes itself meanwhile comes first.
    if (before + size + pool->own_bytes.load() <= left / space_share)
        return true;
    pool->reserved.fetch_sub(size);
    return false;
}

static void close_if_open(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Gives up what AHEAD holds.
static void give_up(CopyPool *pool, PrefetchedCopy *ahead)
{
    close_if_open(&ahead->opened.fd);
    close_if_open(&ahead->fd);
    pool->reserved.fetch_sub(ahead->reserved);
    ahead->reserved = 0;
    ahead->found = 0;
    ahead->filled = false;
}

// A worker's part of one copy: opens SOURCE and, where it is a regular
// file whose data fits the space the pool may hold, fills an unnamed new
// file with it. Says nothing; whatever fails is left for the turn.
static void make_ahead(CopyPool *pool, const char *source,
                       PrefetchedCopy *ahead)
{
    *ahead = {.found = 0,
              .opened = {.fd = -1, .open_error = 0, .status = {}},
              .fd = -1,
              .mode_final = false,
              .filled = false,
              .displaced_before = pool->displaced_count.load(),
              .reserved = 0,
              .status = {},
              .status_read = false};
    // Without the one-call lookup (an old kernel) nothing is opened
    // ahead: each source is looked up in its turn.
    if (pool->no_lookup.load())
        return;
    int fd =
        open_without_links(AT_FDCWD, source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOSYS)
            pool->no_lookup.store(true);
        return;
    }
    if (fstat(fd, &ahead->opened.status) != 0) {
        close(fd);
        return;
    }
    ahead->opened.fd = fd;
    ahead->found = 1;
    const struct stat &status = ahead->opened.status;
    // What is not a regular file is read in its turn: it may make the
    // reader wait as long as its writer likes.
    if (!S_ISREG(status.st_mode) || pool->no_unnamed.load())
        return;
    uint64_t size = static_cast<uint64_t>(status.st_size);
    if (!reserve_space(pool, size))
        return;
    ahead->reserved = size;
    StagedCopy scratch;
    start_staging(&scratch, source, source, pool->plan.dir_fd, false);
    scratch.unnamed_final = pool->plan.unnamed_final;
    scratch.final_mode = pool->plan.final_mode;
    scratch.inherited_acl = pool->plan.inherited_acl;
    scratch.source = source;
    if (create_unnamed_staged_file(&scratch, pool->options->fixed_mode) < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR)
            pool->no_unnamed.store(true);
        close_if_open(&scratch.fd);
        ahead->fd = -1;
        give_up(pool, ahead);
        return;
    }
    ahead->fd = scratch.fd;
    ahead->mode_final = scratch.mode_final;
    if (!fill_quietly(&ahead->opened, &scratch, pool->options)) {
        give_up(pool, ahead);
        return;
    }
    int source_fd = ahead->opened.fd;
    ahead->opened.fd = -1;
    if (close(source_fd) != 0) {
        give_up(pool, ahead);
        return;
    }
    ahead->filled = true;
    ahead->status_read =
        pool->plan.want_status && fstat(ahead->fd, &ahead->status) == 0;
}

// Makes the copy of operand I, which the caller took, ahead.
static void make_item(CopyPool *pool, size_t i)
{
    PoolItem *item = &pool->items[i];
    make_ahead(pool, pool->plan.sources[i], &item->copy);
    item->ready.store(1);
    if (pool->awaited.load() == i)
        futex_wake(&item->ready);
}

static void *work(void *argument)
{
    auto *pool = static_cast<CopyPool *>(argument);
    for (;;) {
        if (pool->stopping.load() != 0)
            return nullptr;
        size_t i = pool->next.load();
        if (i >= pool->plan.count)
            return nullptr;
        uint32_t turn = pool->window_turn.load();
        if (i >= pool->taken.load() + pool->window) {
            // Until half the window is free: one wake-up for many copies.
            pool->wake_at.store(i + 1 + pool->window / 2 - pool->window);
            pool->sleepers.fetch_add(1);
            if (i >= pool->taken.load() + pool->window &&
                pool->stopping.load() == 0)
                futex_wait(&pool->window_turn, turn);
            pool->sleepers.fetch_sub(1);
            continue;
        }
        if (pool->next.compare_exchange_weak(i, i + 1))
            make_item(pool, i);
    }
}

// How many processors this process may run on.
static size_t usable_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<size_t>(CPU_COUNT(&set));
}

// Starts workers until COUNT run; false when not even one does.
static bool start_workers(CopyPool *pool, size_t count)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, worker_stack);
    // Signals are the publishing thread's: its handler undoes its copy.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    while (pool->thread_count < count) {
        if (pthread_create(&pool->threads[pool->thread_count], &attributes,
                           work, pool) != 0)
            break;
        pool->thread_count++;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return pool->thread_count > 0;
}

// Stops the workers; whatever they took is ready afterwards.
static void stop_workers(CopyPool *pool)
{
    pool->stopping.store(1);
    pool->window_turn.fetch_add(1);
    futex_wake(&pool->window_turn);
    for (size_t i = 0; i < pool->thread_count; i++)
        pthread_join(pool->threads[i], nullptr);
    pool->thread_count = 0;
}

// Gives up the copies made ahead from operand FROM on, so that their
// workers may make them again.
static void give_up_from(CopyPool *pool, size_t from)
{
    size_t end = pool->next.load();
    for (size_t i = from; i < end; i++) {
        // Not ready: the publishing thread took it to make in its turn.
        if (pool->items[i].ready.load() == 0)
            continue;
        give_up(pool, &pool->items[i].copy);
        pool->items[i].ready.store(0);
    }
    pool->next.store(from < end ? from : end);
}

void start_copy_pool(CopyRun *run, const PoolPlan &plan)
{
    run->pool = nullptr;
    bool chosen = plan.workers == SIZE_MAX;
    size_t workers = plan.workers;
    size_t limit = workers;
    if (chosen) {
        size_t processors = usable_processors();
        limit = processors - 1 < most_workers ? processors - 1 : most_workers;
        workers = limit < small_file_workers ? limit : small_file_workers;
        if (plan.count < least_operands)
            workers = 0;
    }
    if (workers > pool_worker_limit)
        workers = pool_worker_limit;
    if (workers == 0 || plan.count < 2 || plan.dir_fd < 0)
        return;
    // Two descriptors for each copy ahead, from a third of those left:
    // the rest stays for the batch and the copy in its turn.
    size_t window = spare_descriptors() / 6;
    if (window > most_ahead)
        window = most_ahead;
    if (window > plan.count)
        window = plan.count;
    if (window < 2 * workers || !unnamed_files_possible())
        return;
    struct statfs fs;
    if (fstatfs(plan.dir_fd, &fs) != 0)
        return;
    auto *pool = static_cast<CopyPool *>(alloc_or_die(sizeof(CopyPool)));
    auto *items = static_cast<PoolItem *>(
        array_alloc_or_die(plan.count, sizeof(PoolItem)));
    for (size_t i = 0; i < plan.count; i++)
        new (&items[i]) PoolItem{
            .ready{0},
            .copy = {.found = 0,
                     .opened = {.fd = -1, .open_error = 0, .status = {}},
                     .fd = -1,
                     .mode_final = false,
                     .filled = false,
                     .displaced_before = 0,
                     .reserved = 0,
                     .status = {},
                     .status_read = false}};
    new (pool) CopyPool{
        .plan = plan,
        .options = run->options,
        .items = items,
        .window = window,
        .next{0},
        .taken{0},
        .window_turn{0},
        .sleepers{0},
        .wake_at{0},
        .stopping{0},
        .awaited{SIZE_MAX},
        .no_unnamed{false},
        .no_lookup{false},
        .reserved{0},
        .own_bytes{0},
        .free_bytes = static_cast<uint64_t>(fs.f_bavail) *
                      static_cast<uint64_t>(fs.f_bsize),
        .used_bytes{0},
        .displaced = nullptr,
        .displaced_capacity = 0,
        .displaced_count{0},
        .threads = {},
        .thread_count = 0,
        .worker_count = 0,
        .worker_limit = limit > pool_worker_limit ? pool_worker_limit : limit,
        .taken_bytes = 0,
    };
    pool->worker_count = workers;
    if (!start_workers(pool, workers)) {
        free(items);
        free(pool);
        return;
    }
    run->pool = pool;
    run->pool_descriptors = 2 * window;
}

PrefetchedCopy *take_prefetched(CopyRun *run, size_t index)
{
    CopyPool *pool = run->pool;
    if (pool == nullptr || index >= pool->plan.count)
        return nullptr;
    PoolItem *item = &pool->items[index];
    if (item->ready.load() == 0) {
        // No worker has taken it yet: it is made here in its turn rather
        // than waited for, as it is without workers (none could be
        // started again).
        size_t expected = index;
        if (pool->thread_count == 0 ||
            pool->next.compare_exchange_strong(expected, index + 1))
            return nullptr;
    }
    // While a worker makes it, a later copy is made here ahead, as far as
    // the window lets: with few workers, no thread waits for another.
    while (item->ready.load() == 0) {
        size_t i = pool->next.load();
        if (i >= pool->plan.count || i >= pool->taken.load() + pool->window ||
            !pool->next.compare_exchange_strong(i, i + 1))
            break;
        make_item(pool, i);
    }
    if (item->ready.load() == 0) {
        pool->awaited.store(index);
        while (item->ready.load() == 0) {
            // A signal that came meanwhile ends the run now, once the
            // waiting copies are named, as it would in the middle of
            // this copy.
            if (fatal_signal_held())
                run_message_barrier();
            futex_wait(&item->ready, 0);
        }
        pool->awaited.store(SIZE_MAX);
    }
    return &item->copy;
}

bool source_displaced(const CopyRun *run, const PrefetchedCopy *ahead)
{
    const CopyPool *pool = run->pool;
    size_t count = pool->displaced_count.load();
    for (size_t i = ahead->displaced_before; i < count; i++) {
        if (pool->displaced[i].device == ahead->opened.status.st_dev &&
            pool->displaced[i].inode == ahead->opened.status.st_ino)
            return true;
    }
    return false;
}

void drop_prefetched(CopyRun *run, PrefetchedCopy *ahead)
{
    give_up(run->pool, ahead);
}

void release_prefetched(CopyRun *run, PrefetchedCopy *ahead)
{
    CopyPool *pool = run->pool;
    if (pool == nullptr)
        return;
    uint64_t reserved = 0;
    uint64_t size = pool->own_bytes.load();
    if (ahead != nullptr) {
        close_if_open(&ahead->opened.fd);
        close_if_open(&ahead->fd);
        reserved = ahead->reserved;
        ahead->reserved = 0;
        if (ahead->found != 0)
            size = static_cast<uint64_t>(ahead->opened.status.st_size);
    }
    pool->taken_bytes += size;
    // Its data is the run's now, for as long as the run lasts.
    pool->used_bytes.fetch_add(reserved + pool->own_bytes.load());
    pool->reserved.fetch_sub(reserved);
    pool->own_bytes.store(0);
    pool->taken.fetch_add(1);
    size_t taken = pool->taken.load();
    if (taken == sampled_copies && pool->worker_count < pool->worker_limit &&
        pool->taken_bytes >= sampled_copies * large_copy) {
        pool->worker_count = pool->worker_limit;
        start_workers(pool, pool->worker_count);
    }
    if (pool->sleepers.load() > 0 && taken >= pool->wake_at.load()) {
        pool->window_turn.fetch_add(1);
        futex_wake(&pool->window_turn);
    }
}

void note_displaced(CopyPool *pool, dev_t device, ino_t inode)
{
    if (pool == nullptr)
        return;
    size_t count = pool->displaced_count.load();
    if (count == pool->displaced_capacity) {
        pool->displaced_capacity =
            pool->displaced_capacity == 0 ? 64 : 2 * pool->displaced_capacity;
        pool->displaced = static_cast<FileKey *>(
            array_realloc_or_die(pool->displaced, pool->displaced_capacity,
                                 sizeof *pool->displaced));
    }
    pool->displaced[count] = {.device = device, .inode = inode};
    pool->displaced_count.store(count + 1);
}

void make_room_beside_pool(CopyRun *run, off_t size)
{
    CopyPool *pool = run->pool;
    if (pool == nullptr || size <= 0)
        return;
    // Told first: a worker that counts its copy after this sees it.
    pool->own_bytes.store(static_cast<uint64_t>(size));
    if (pool->reserved.load() == 0)
        return;
    uint64_t used = pool->used_bytes.load();
    uint64_t left = pool->free_bytes > used ? pool->free_bytes - used : 0;
    if (static_cast<uint64_t>(size) + pool->reserved.load() <= left / 2)
        return;
    // The copies ahead could be what the system has no room for: made
    // again after this one, as one thread would have made them.
    stop_workers(pool);
    give_up_from(pool, pool->taken.load() + 1);
    pool->stopping.store(0);
    start_workers(pool, pool->worker_count);
}

void stop_copy_pool(CopyRun *run)
{
    CopyPool *pool = run->pool;
    if (pool == nullptr)
        return;
    stop_workers(pool);
    give_up_from(pool, pool->taken.load());
    for (size_t i = 0; i < pool->plan.count; i++)
        pool->items[i].~PoolItem();
    free(pool->items);
    free(pool->displaced);
    pool->~CopyPool();
    free(pool);
    run->pool = nullptr;
    run->pool_descriptors = 0;
}
