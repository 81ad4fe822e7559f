// Tests of the batch of copies that share one flush: which copies wait,
// the barriers that publish them, failures at publication, and the limits
// that keep the batch from failing where a copy at a time would not.
#include "copy/durable.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "copy/created_set.h"
#include "copy/file_data.h"
#include "paths/names.h"
#include "support/diagnostics.h"
#include "testing/copy_runs.h"
#include "testing/dirs.h"
#include "testing/testing.h"

using Names = std::vector<std::string>;

// A source directory s, a destination directory d held open as the
// installer holds the directory it copies into, and one run of the
// engine over them under MODE. With TMPFS_SIZE, d is a tmpfs of that size,
// unmounted at the end.
struct Scene {
    TempDir t;
    CopyOptions options = install_options();
    CopyRun run;
    int dir_fd = -1;
    bool mounted = false;
    bool ended = false;
    explicit Scene(SyncMode mode, const char *tmpfs_size = nullptr)
    {
        mkdir((t / "s").c_str(), 0755);
        mkdir((t / "d").c_str(), 0755);
        if (tmpfs_size != nullptr)
            mounted =
                mount("tmpfs", (t / "d").c_str(), "tmpfs", 0, tmpfs_size) == 0;
        dir_fd = open((t / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        options.sync_mode = mode;
        start_copy_run(&run, &options);
    }
    ~Scene()
    {
        if (!ended)
            end_copy_run(&run);
        close(dir_fd);
        end_staging_run();
        if (mounted)
            umount2((t / "d").c_str(), 0);
    }
    std::string src(const std::string &name) const
    {
        return t / ("s/" + name);
    }
    std::string dst(const std::string &name) const
    {
        return t / ("d/" + name);
    }
    // The job of a copy of FROM to TO through the held directory.
    CopyJob job(const std::string &from, const std::string &to,
                bool defer_lookup, HashTable *written) const
    {
        return {
            .source = from.c_str(),
            .destination = to.c_str(),
            .last = last_component(to.c_str()),
            .dir_fd = dir_fd,
            .known = nullptr,
            .private_dir = false,
            .defer_lookup = defer_lookup,
            .written = written,
            .unnamed_final = false,
            .final_mode = 0,
            .inherited_acl = ACL_UNDECIDED,
            .prefetched = nullptr,
        };
    }
    // Copies s/SOURCE to d/NAME as the installer does: staged, then
    // published durably; the destination looked at only when the link
    // finds the name taken, except where every copy is flushed.
    bool copy(const std::string &source, const std::string &name,
              HashTable *written = nullptr)
    {
        std::string from = src(source), to = dst(name);
        CopyJob job =
            this->job(from, to, options.sync_mode != SYNC_ALL, written);
        StagedCopy staged;
        OpenedSource opened;
        return stage_copy(&run, job, &staged, &opened) &&
               publish_durably(&run, &staged);
    }
    Names left() const
    {
        end_staging_run();
        return entries_of(t / "d");
    }
};

// MODE as the command line names it, for traces.
static const char *mode_name(SyncMode mode)
{
    return mode == SYNC_NONE ? "none" : mode == SYNC_ALL ? "all" : "replaced";
}

// What d/NAME holds, "" when nothing is there.
static std::string held(const Scene &sc, const std::string &name)
{
    return exists(sc.dst(name)) ? read_file(sc.dst(name)) : "";
}

TEST(CopyBatch, WhatWaitsFollowsTheSyncMode)
{
    struct Case {
        SyncMode mode;
        bool replaces, waits;
    };
    static constexpr Case cases[] = {
        {SYNC_NONE, false, false},     {SYNC_NONE, true, false},
        {SYNC_REPLACED, false, false}, {SYNC_REPLACED, true, true},
        {SYNC_ALL, false, true},       {SYNC_ALL, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) +
                     (c.replaces ? ", replacing" : ", new names"));
        Scene sc(c.mode);
        for (const char *name : {"a", "b"}) {
            write_file(sc.src(name), std::string("new ") + name);
            if (c.replaces)
                write_file(sc.dst(name), std::string("old ") + name);
        }
        Captured run = capture_output(
            [&] { return sc.copy("a", "a") && sc.copy("b", "b"); });
        EXPECT_TRUE(run.ok) << run.err;
        for (const char *name : {"a", "b"}) {
            std::string before =
                c.waits ? (c.replaces ? std::string("old ") + name : "")
                        : std::string("new ") + name;
            EXPECT_EQ(before, held(sc, name)) << name;
        }
        EXPECT_TRUE(publish_waiting_copies(&sc.run));
        EXPECT_EQ("new a", held(sc, "a"));
        EXPECT_EQ("new b", held(sc, "b"));
        EXPECT_EQ((Names{"a", "b"}), sc.left());
    }
}

// Under the default mode a copy to a new name goes in place at once while
// the copies that replace files go on waiting, and the end of the run
// publishes those.
TEST(CopyBatch, NewNameIsPublishedAtOnceWhileReplacementsWait)
{
    Scene sc(SYNC_REPLACED);
    for (const char *name : {"a", "n", "c"})
        write_file(sc.src(name), std::string("new ") + name);
    write_file(sc.dst("a"), "old a");
    write_file(sc.dst("c"), "old c");
    auto quietly = [](const std::function<bool()> &step) {
        Captured run = capture_output(step);
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("", run.err);
    };
    quietly([&] { return sc.copy("a", "a"); });
    EXPECT_EQ("old a", held(sc, "a"));
    quietly([&] { return sc.copy("n", "n"); });
    EXPECT_EQ("new n", held(sc, "n"));
    EXPECT_EQ("old a", held(sc, "a"));
    quietly([&] { return sc.copy("c", "c"); });
    EXPECT_EQ("old c", held(sc, "c"));
    sc.ended = true;
    quietly([&] { return end_copy_run(&sc.run); });
    EXPECT_EQ("new a", held(sc, "a"));
    EXPECT_EQ("new c", held(sc, "c"));
    EXPECT_EQ((Names{"a", "c", "n"}), sc.left());
}

// The barriers a copy of JOB meets before its data, in the copy's order:
// its destination, then its source as it opens it.
static void barriers_before_copy(CopyRun *run, const CopyJob &job)
{
    publish_waiting_before(run, job);
    OpenedSource opened;
    int found = open_source_if_there(job.source, &opened);
    // Not there: perhaps a link to a name a waiting copy is to take.
    if (found == 0 && run->batch.count > 0)
        publish_batch(run);
    else if (found > 0)
        publish_waiting_before_source(run, &opened.status);
    close_source(&opened);
}

TEST(CopyBatch, BarrierPublishesWhenTheNextCopyCouldTell)
{
    struct Case {
        const char *what, *source, *destination;
        bool publishes;
    };
    static constexpr Case cases[] = {
        {"destination one that waits", "b", "a", true},
        {"missing source", "missing", "z", true},
        {"source a directory", "sub", "z", true},
        {"source a FIFO", "fifo", "z", true},
        {"source a link to the file a waiting copy replaces", "link", "z",
         true},
        {"source another name of that file", "hard", "z", true},
        {"regular source to a new name", "b", "z", false},
        {"regular source to another existing name", "b", "c", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scene sc(SYNC_REPLACED);
        start_created_set(&sc.options);
        write_file(sc.src("a"), "new a");
        write_file(sc.src("b"), "new b");
        write_file(sc.dst("a"), "old a");
        write_file(sc.dst("c"), "old c");
        ASSERT_EQ(0, mkdir(sc.src("sub").c_str(), 0755));
        make_fifo(sc.src("fifo"), 0644);
        ASSERT_EQ(0, symlink(sc.dst("a").c_str(), sc.src("link").c_str()));
        ASSERT_EQ(0, link(sc.dst("a").c_str(), sc.src("hard").c_str()));
        Captured run = capture_output([&] { return sc.copy("a", "a"); });
        ASSERT_TRUE(run.ok) << run.err;
        ASSERT_EQ("old a", held(sc, "a"));
        std::string from = sc.src(c.source), to = sc.dst(c.destination);
        // With a written set, as for names two operands share.
        CopyJob next = sc.job(from, to, true, sc.options.created_files);
        barriers_before_copy(&sc.run, next);
        EXPECT_EQ(c.publishes ? "new a" : "old a", held(sc, "a"));
        EXPECT_EQ("old c", held(sc, "c"));
        EXPECT_TRUE(publish_waiting_copies(&sc.run));
        EXPECT_EQ("new a", held(sc, "a"));
    }
}

// A source that is a link to a name a waiting copy is to take is copied
// from that copy, as it would be after a copy at a time.
TEST(CopyBatch, SourceLinkedToAWaitingNameReadsThatCopy)
{
    for (SyncMode mode : {SYNC_NONE, SYNC_REPLACED, SYNC_ALL}) {
        SCOPED_TRACE(mode_name(mode));
        Scene sc(mode);
        write_file(sc.src("n"), "new n");
        ASSERT_EQ(0, symlink(sc.dst("n").c_str(), sc.src("l").c_str()));
        Captured run = capture_output([&] {
            return sc.copy("n", "n") && sc.copy("l", "m") &&
                   publish_waiting_copies(&sc.run);
        });
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("", run.err);
        EXPECT_EQ("new n", held(sc, "n"));
        EXPECT_EQ("new n", held(sc, "m"));
    }
}

// The run the message barrier publishes, as the installer's does.
static CopyRun *barrier_run;

static void publish_before_message()
{
    publish_batch(barrier_run);
}

// A copy that cannot take its name when the batch is published is
// reported then, once, the others still published; publish_waiting_copies
// or end_copy_run tells it. The failure's message runs the barrier, which
// must not publish the batch again from inside its publication.
TEST(CopyBatch, FailureAtPublicationIsReportedAndTold)
{
    for (bool at_end : {false, true}) {
        SCOPED_TRACE(at_end ? "end_copy_run" : "publish_waiting_copies");
        Scene sc(SYNC_REPLACED);
        for (const char *name : {"a", "b"}) {
            write_file(sc.src(name), std::string("new ") + name);
            write_file(sc.dst(name), std::string("old ") + name);
        }
        barrier_run = &sc.run;
        set_message_barrier(publish_before_message);
        Captured run = capture_output([&] {
            bool ok = sc.copy("a", "a") && sc.copy("b", "b");
            // Replaced meanwhile by something no file may be renamed over.
            if (unlink(sc.dst("a").c_str()) != 0 ||
                mkdir(sc.dst("a").c_str(), 0755) != 0)
                return false;
            if (at_end) {
                sc.ended = true;
                return !end_copy_run(&sc.run) && ok;
            }
            return !publish_waiting_copies(&sc.run) && ok;
        });
        set_message_barrier(nullptr);
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("prog: cannot create regular file " + q(sc.dst("a")) +
                      ": Is a directory\n",
                  run.err);
        EXPECT_TRUE(S_ISDIR(status_of(sc.dst("a")).st_mode));
        EXPECT_EQ("new b", held(sc, "b"));
        // Told once: nothing failed since.
        if (!at_end) {
            EXPECT_TRUE(publish_waiting_copies(&sc.run));
        }
        EXPECT_EQ((Names{"a", "b"}), sc.left());
        EXPECT_EQ(Names{}, entries_of(sc.dst("a")));
    }
}

// The copies' names go into the set of written destinations when they
// are published, the waiting ones included, so that a later copy to one
// of them is refused as in a run of one copy at a time.
TEST(CopyBatch, WrittenSetRecordsThePublishedCopies)
{
    for (SyncMode mode : {SYNC_NONE, SYNC_REPLACED}) {
        SCOPED_TRACE(mode_name(mode));
        Scene sc(mode);
        start_created_set(&sc.options);
        HashTable *written = sc.options.created_files;
        ASSERT_NE(nullptr, written);
        for (const char *name : {"a", "b", "n"})
            write_file(sc.src(name), std::string("new ") + name);
        write_file(sc.dst("a"), "old a");
        write_file(sc.dst("c"), "old c");
        Captured run = capture_output([&] {
            return sc.copy("a", "a", written) && sc.copy("n", "n", written) &&
                   !sc.copy("b", "a", written) &&
                   publish_waiting_copies(&sc.run);
        });
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("prog: will not overwrite just-created " + q(sc.dst("a")) +
                      " with " + q(sc.src("b")) + "\n",
                  run.err);
        EXPECT_EQ("new a", held(sc, "a"));
        for (const char *name : {"a", "n", "c"}) {
            struct stat status;
            ASSERT_EQ(0, stat(sc.dst(name).c_str(), &status));
            EXPECT_EQ(std::string(name) != "c",
                      created_earlier(written, sc.dst(name).c_str(), &status))
                << name;
        }
    }
}

// A fatal signal while copies wait is held: the next barrier publishes
// them, as a copy at a time would have named them before the signal
// came, and the process then ends by that signal.
TEST(CopyBatchDeathTest, SignalWhileCopiesWaitPublishesThemFirst)
{
    Scene sc(SYNC_REPLACED);
    for (const char *name : {"a", "b", "c"}) {
        write_file(sc.src(name), std::string("new ") + name);
        write_file(sc.dst(name), std::string("old ") + name);
    }
    auto copy_signal_go_on = [&] {
        catch_fatal_signals();
        if (!sc.copy("a", "a") || !sc.copy("b", "b"))
            _exit(3);
        raise(SIGTERM);
        if (held(sc, "a") != "old a")
            _exit(4); // not held while the copies wait
        std::string from = sc.src("c"), to = sc.dst("c");
        CopyJob next = sc.job(from, to, true, nullptr);
        publish_waiting_before(&sc.run, next);
        _exit(5);
    };
    EXPECT_EXIT(copy_signal_go_on(), testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ("new a", held(sc, "a"));
    EXPECT_EQ("new b", held(sc, "b"));
    EXPECT_EQ("old c", held(sc, "c"));
    EXPECT_EQ((Names{"a", "b", "c"}), sc.left());
}

// The descriptors this process holds.
static size_t open_descriptors()
{
    return entries_of("/proc/self/fd").size() - 1; // the listing's own
}

// Waiting copies hold descriptors: with few to spare, fewer wait or none
// do, and every copy is made where a copy at a time would be. Run in a
// child, whose lowered limit ends with it; nothing is captured there, so
// that the scratch files take no descriptor from the copies.
TEST(CopyBatch, LowDescriptorLimitStillMakesEveryCopy)
{
    constexpr int files = 40;
    // Descriptors allowed beyond those held before the run; ten or fewer
    // leave no room for a copy to wait.
    for (size_t spare : {10, 12, 16, 30}) {
        SCOPED_TRACE(spare);
        Scene sc(SYNC_REPLACED);
        for (int i = 0; i < files; i++) {
            write_file(sc.src(std::to_string(i)), "new " + std::to_string(i));
            write_file(sc.dst(std::to_string(i)), "old " + std::to_string(i));
        }
        auto check = [&]() -> std::string {
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = open_descriptors() + spare;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return std::string("setrlimit: ") + strerror(errno);
            for (int i = 0; i < files; i++) {
                std::string name = std::to_string(i);
                if (!sc.copy(name, name))
                    return "copy " + name + " failed";
                if (spare <= 10 && held(sc, name) != "new " + name)
                    return "copy " + name + " waits";
            }
            sc.ended = true;
            if (!end_copy_run(&sc.run))
                return "end failed";
            for (int i = 0; i < files; i++)
                if (held(sc, std::to_string(i)) != "new " + std::to_string(i))
                    return "not in place: " + std::to_string(i);
            return "";
        };
        // Whatever the copies report goes to the child's standard error.
        EXPECT_EXIT(exit_with_verdict(check, false), testing::ExitedWithCode(0),
                    exactly(""));
    }
}

// The old files stay until the copies that replace them are named: the
// batch is published before their data could fill the file system where a
// copy at a time would not.
TEST(CopyBatch, SmallFileSystemStillTakesEveryReplacement)
{
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    constexpr int files = 8;
    const std::string data(size_t{300} * 1024, 'n');
    // The old files fill 2.4 of the 3 MB: one copy at a time fits beside
    // them, eight waiting copies would not.
    for (SyncMode mode : {SYNC_NONE, SYNC_REPLACED}) {
        SCOPED_TRACE(mode_name(mode));
        Scene sc(mode, "size=3m");
        if (!sc.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs";
        for (int i = 0; i < files; i++) {
            write_file(sc.src(std::to_string(i)), data);
            write_file(sc.dst(std::to_string(i)),
                       std::string(data.size(), 'o'));
        }
        Captured run = capture_output([&] {
            bool ok = true;
            for (int i = 0; i < files; i++)
                ok = sc.copy(std::to_string(i), std::to_string(i)) && ok;
            return publish_waiting_copies(&sc.run) && ok;
        });
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("", run.err);
        for (int i = 0; i < files; i++)
            EXPECT_TRUE(held(sc, std::to_string(i)) == data) << i;
    }
}

// A later copy to the name of a waiting copy, spelled another way, meets
// that name as a copy at a time would: published, and so just created.
TEST(CopyBatch, WaitingNameSpelledAnotherWayIsJustCreated)
{
    for (SyncMode mode : {SYNC_NONE, SYNC_REPLACED}) {
        SCOPED_TRACE(mode_name(mode));
        Scene sc(mode);
        start_created_set(&sc.options);
        HashTable *written = sc.options.created_files;
        ASSERT_NE(nullptr, written);
        write_file(sc.src("a"), "new a");
        write_file(sc.src("b"), "new b");
        write_file(sc.dst("a"), "old a");
        Captured run = capture_output([&] {
            bool first = sc.copy("a", "a", written);
            bool second = sc.copy("b", "./a", written);
            return publish_waiting_copies(&sc.run) && first && !second;
        });
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("prog: will not overwrite just-created " + q(sc.dst("./a")) +
                      " with " + q(sc.src("b")) + "\n",
                  run.err);
        EXPECT_EQ("new a", held(sc, "a"));
    }
}

// Where every copy is flushed before it is named, a copy whose look at
// the destination is put off is flushed too. Here a flushed copy would
// wait in the batch, which has room: one already named was not flushed.
TEST(CopyBatch, DeferredLookupUnderSyncAllWaits)
{
    Scene sc(SYNC_ALL);
    write_file(sc.src("n"), "new n");
    std::string from = sc.src("n"), to = sc.dst("n");
    CopyJob job = sc.job(from, to, true, nullptr);
    StagedCopy staged;
    OpenedSource opened;
    Captured run = capture_output([&] {
        return stage_copy(&sc.run, job, &staged, &opened) &&
               publish_durably(&sc.run, &staged);
    });
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_FALSE(exists(to));
    EXPECT_TRUE(publish_waiting_copies(&sc.run));
    EXPECT_EQ("new n", held(sc, "n"));
}
