// Command-line tests of the file operators on a small tree made for each
// test: types, set-id bits, sizes, owners, times and access.
#include "test/files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "testing/test_cli.h"

// Sets the access and modification times of PATH to the given pairs.
static void set_times(const std::string &path, timespec atime, timespec mtime)
{
    // utimensat takes the access time first and the modification time second; swapping them would
    // invert the -N cases.
    const timespec times[2] = {atime, mtime};
    // A failed ASSERT returns from this helper only: the failure is recorded, but SetUp carries on
    // with its next line.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// The framework builds a new fixture object for each test, so each gets its own TempDir and no
// test sees files another one added or changed.
class FileOperators : public testing::Test {
  protected:
    void SetUp() override
    {
        write_file(dir / "data", "content\n");
        write_file(dir / "empty", "");
        // The target is never created, so following the link fails: -e is false while -h and -L
        // are true.
        ASSERT_EQ(0, symlink("nowhere", (dir / "dangling").c_str()));
        // A relative target is resolved from the link's own directory, so this reaches the data
        // file whatever the working directory is.
        ASSERT_EQ(0, symlink("data", (dir / "link").c_str()));
        // A second name for the same inode, which -ef must report as the same file.
        ASSERT_EQ(0, link((dir / "data").c_str(), (dir / "hard").c_str()));
        make_fifo((dir / "fifo"), 0644);
        ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
        make_socket(dir / "socket");
        for (const char *name : {"setuid", "setgid", "sticky"})
            write_file(dir / name, "");
        // An explicit chmod sets the exact bits, unaffected by the umask. The execute bits in
        // 04755 also serve the -x case on this file.
        ASSERT_EQ(0, chmod((dir / "setuid").c_str(), 04755));
        ASSERT_EQ(0, chmod((dir / "setgid").c_str(), 02755));
        ASSERT_EQ(0, chmod((dir / "sticky").c_str(), 01755));
        // Same seconds, different nanoseconds.
        write_file(dir / "older", "");
        write_file(dir / "newer", "");
        // The times must be set after the file is written, since writing would move the
        // modification time to the present.
        set_times(dir / "older", {1000, 0}, {1000000, 100});
        set_times(dir / "newer", {1000, 0}, {1000000, 200});
        write_file(dir / "same", "");
        // Shares its modification time with "newer", so neither -nt nor -ot holds between them.
        // Its access time is equal too, which pins -N to strictly later.
        set_times(dir / "same", {1000000, 200}, {1000000, 200});
        write_file(dir / "read", "");
        // Read one nanosecond after it was written: compare_times gives -1, so -N is false.
        set_times(dir / "read", {1000000, 201}, {1000000, 200});
    }

    std::string path(const char *name)
    {
        return dir / name;
    }

    TempDir dir;
};

TEST_F(FileOperators, TypesAndBits)
{
    std::string data = path("data"), missing = path("missing");
    // Status 1 with no message is a plain false. A missing file must give that, not the status 2
    // of a syntax error.
    expect_commands({
        {{"-e", data}, 0, ""},
        {{"-a", data}, 0, ""},
        {{"-e", missing}, 1, ""},
        {{"-e", path("dangling")}, 1, ""},
        {{"-h", path("dangling")}, 0, ""},
        {{"-L", path("dangling")}, 0, ""},
        {{"-h", path("link")}, 0, ""},
        {{"-h", data}, 1, ""},
        {{"-f", path("link")}, 0, ""},
        {{"-f", data}, 0, ""},
        {{"-f", path("sub")}, 1, ""},
        {{"-d", path("sub")}, 0, ""},
        {{"-d", data}, 1, ""},
        {{"-p", path("fifo")}, 0, ""},
        {{"-p", data}, 1, ""},
        {{"-S", path("socket")}, 0, ""},
        {{"-S", data}, 1, ""},
        {{"-c", "/dev/null"}, 0, ""},
        {{"-c", data}, 1, ""},
        {{"-b", "/dev/null"}, 1, ""},
        {{"-s", data}, 0, ""},
        {{"-s", path("empty")}, 1, ""},
        {{"-s", missing}, 1, ""},
        {{"-u", path("setuid")}, 0, ""},
        {{"-u", path("setgid")}, 1, ""},
        {{"-g", path("setgid")}, 0, ""},
        {{"-g", path("sticky")}, 1, ""},
        {{"-k", path("sticky")}, 0, ""},
        {{"-k", path("setuid")}, 1, ""},
        {{"-O", data}, 0, ""},
        {{"-G", data}, 0, ""},
        {{"-O", missing}, 1, ""},
        {{"-r", data}, 0, ""},
        {{"-w", data}, 0, ""},
        {{"-x", data}, 1, ""},
        {{"-x", path("setuid")}, 0, ""},
        {{"-r", missing}, 1, ""},
    });
}

TEST_F(FileOperators, TimesAndIdentity)
{
    std::string older = path("older"), newer = path("newer");
    std::string missing = path("missing");
    // The pair older and newer differs by 100 nanoseconds within one second, so a comparison of
    // whole seconds would fail the first and third rows.
    expect_commands({
        {{newer, "-nt", older}, 0, ""},
        {{older, "-nt", newer}, 1, ""},
        {{older, "-ot", newer}, 0, ""},
        {{newer, "-ot", older}, 1, ""},
        {{newer, "-nt", path("same")}, 1, ""},
        {{newer, "-ot", path("same")}, 1, ""},
        {{older, "-nt", missing}, 0, ""},
        {{missing, "-nt", older}, 1, ""},
        {{missing, "-ot", older}, 0, ""},
        {{older, "-ot", missing}, 1, ""},
        {{missing, "-nt", missing}, 1, ""},
        {{missing, "-ot", missing}, 1, ""},
        {{path("data"), "-ef", path("data")}, 0, ""},
        {{path("data"), "-ef", path("hard")}, 0, ""},
        {{path("link"), "-ef", path("data")}, 0, ""},
        {{path("data"), "-ef", path("empty")}, 1, ""},
        {{missing, "-ef", missing}, 1, ""},
        // Modified after the last read: older, newer; read after: read.
        {{"-N", newer}, 0, ""},
        {{"-N", path("same")}, 1, ""},
        {{"-N", path("read")}, 1, ""},
        {{"-N", missing}, 1, ""},
    });
}

TEST_F(FileOperators, OwnerOfAnotherUser)
{
    SKIP_UNLESS_ROOT("to give a file away");
    // Both IDs change because -O looks only at the user and -G only at the group.
    ASSERT_EQ(0, chown(path("data").c_str(), 65534, 65534));
    expect_commands({
        {{"-O", path("data")}, 1, ""},
        {{"-G", path("data")}, 1, ""},
    });
}

// The access checks are the system's for the effective IDs: root may read
// and write a mode-0 file but not execute it; the user nobody may do none
// of these.
TEST_F(FileOperators, AccessForRootAndNobody)
{
    SKIP_UNLESS_ROOT("to become nobody");
    // mkdtemp makes the directory with mode 0700, which nobody could not search; without this
    // every check as nobody would fail, even -e.
    ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
    write_file(path("locked"), "x");
    // Mode 0 does not hide the file itself: -e needs only search permission on the directory, so
    // it stays true for nobody.
    ASSERT_EQ(0, chmod(path("locked").c_str(), 0));
    write_file(path("open"), "x");
    // Every access is granted to everyone, yet the file still belongs to root, so -O is the one
    // check on it that fails for nobody.
    ASSERT_EQ(0, chmod(path("open").c_str(), 0777));
    struct Case {
        std::vector<std::string> words;
        // Expected exit statuses, not truth values: 0 means the operator held.
        int as_root, as_nobody;
    };
    const Case cases[] = {
        {{"-e", path("locked")}, 0, 0}, {{"-r", path("locked")}, 0, 1},
        {{"-w", path("locked")}, 0, 1}, {{"-x", path("locked")}, 1, 1},
        {{"-r", path("open")}, 0, 0},   {{"-w", path("open")}, 0, 0},
        {{"-x", path("open")}, 0, 0},   {{"-O", path("open")}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe_words(c.words));
        // The same words run first as root, then as nobody; the operators change no file, so the
        // first run cannot influence the second.
        EXPECT_EQ(c.as_root, run_test(c.words).status);
        RunOptions nobody;
        nobody.as_nobody = true;
        RunResult r = run_test(c.words, nobody);
        EXPECT_EQ(c.as_nobody, r.status);
        // Denied access is an ordinary false answer, so it must not print a diagnostic.
        EXPECT_EQ("", r.err);
    }
}
