// Tests of entering directories whose names exceed the platform's limit.
#include "paths/chdir-long.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/working_dir.h"
#include "testing/call_hooks.h"
#include "testing/dirs.h"

// The directories chdir_long opens for NAME, in order: what it opens to
// record or return to the working directory ("."), and a second attempt at
// the same piece, are left out.
static std::vector<std::string> pieces_opened_for(std::string name)
{
    opened_names.clear();
    recording_calls = true;
    int status = chdir_long(name.data());
    recording_calls = false;
    std::vector<std::string> pieces;
    for (const std::string &piece : opened_names)
        if (piece != "." && (pieces.empty() || pieces.back() != piece))
            pieces.push_back(piece);
    if (status != 0)
        pieces.push_back("failed");
    return pieces;
}

// A 5000-byte chain of 99-byte components below the temporary directory.
class ChdirLong : public InTempDir {
  protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        chain = chain_of(std::string(99, 'd'), 5000);
        deepest_fd = make_tree(temp.path, chain);
        deepest = dir_id_of_fd(deepest_fd);
        absolute = temp.path + "/" + chain;
    }
    void TearDown() override
    {
        close(deepest_fd);
        InTempDir::TearDown();
    }
    std::string chain;
    std::string absolute;
    int deepest_fd = -1;
    DirId deepest;
};

TEST_F(ChdirLong, EntersNamesOfAnyLength)
{
    // A slash right after the 4096th byte must not end a piece: the piece
    // before it would be one byte too long to open.
    const std::string edge = chain_of(std::string(99, 'e'), 3999) + "/" +
                             std::string(96, 'e') + "/" + chain;
    ASSERT_EQ('/', edge[4096]);
    int edge_fd = make_tree(temp.path, edge);
    const DirId edge_id = dir_id_of_fd(edge_fd);
    close(edge_fd);

    struct Case {
        const char *what;
        std::string name;
        DirId id;
    };
    const Case cases[] = {
        {"absolute", absolute, deepest},
        {"two leading slashes", "/" + absolute, deepest},
        {"three leading slashes", "//" + absolute, deepest},
        {"relative", chain, deepest},
        {"doubled slashes inside", temp.path + "//" + chain + "//.", deepest},
        {"slash just past a piece's room", edge, edge_id},
    };
    int free_fd = lowest_free_fd();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, chdir(temp.path.c_str()));
        ASSERT_GE(c.name.size(), 5000u);
        std::string name = c.name;
        errno = 0;
        EXPECT_EQ(0, chdir_long(name.data())) << strerror(errno);
        EXPECT_EQ(c.id, cwd_id());
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(free_fd, lowest_free_fd());
    }
}

// Pieces may not reach 4096 bytes, and each ends at the last slash the
// 4096 bytes from its start hold, so that as few are opened as can be.
TEST_F(ChdirLong, PiecesEndAtTheLastSlashWithinReach)
{
    const std::string first = temp.path.substr(0, temp.path.find('/', 1));
    struct Case {
        const char *what;
        std::string name;
        std::string start; // what is opened before the pieces, if anything
        size_t walk_from;  // where the pieces begin in the name
    };
    const Case cases[] = {
        {"one slash", absolute, "/", 1},
        {"two slashes keep their component", "/" + absolute, "/" + first,
         first.size() + 2},
        {"three slashes", "//" + absolute, "/", 3},
        {"relative", chain, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, chdir(temp.path.c_str()));
        std::vector<std::string> pieces = pieces_opened_for(c.name);
        ASSERT_FALSE(pieces.empty());
        size_t at = c.walk_from;
        size_t next = 0;
        if (!c.start.empty()) {
            EXPECT_EQ(c.start, pieces[next++]);
        }
        for (; next < pieces.size(); next++) {
            const std::string &piece = pieces[next];
            ASSERT_LT(piece.size(), 4096u) << "piece " << next;
            ASSERT_EQ(piece, c.name.substr(at, piece.size()));
            size_t end = at + piece.size();
            if (next + 1 == pieces.size()) {
                EXPECT_EQ(c.name.size(), end) << "the rest, whole";
                break;
            }
            ASSERT_EQ('/', c.name[end]);
            EXPECT_GE(c.name.find('/', end + 1), at + 4096)
                << "piece " << next << " stops short of a later slash";
            at = c.name.find_first_not_of('/', end);
        }
        EXPECT_EQ(deepest, cwd_id());
    }
    ASSERT_EQ(0, chdir(temp.path.c_str()));
    EXPECT_TRUE(
        pieces_opened_for(temp.path + "/" + chain.substr(0, 99)).empty())
        << "a short name is entered without opening anything";
}

TEST_F(ChdirLong, FailureLeavesWorkingDirectoryAndDescriptors)
{
    int file = openat(deepest_fd, "file", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    close(file);
    struct Case {
        const char *what;
        std::string name;
        int error;
    };
    const Case cases[] = {
        {"relative run without slash", std::string(4096, 'x'), ENAMETOOLONG},
        {"run without slash after some pieces",
         absolute + "/" + std::string(4096, 'x') + "/y", ENAMETOOLONG},
        {"two slashes and no further slash", "//" + std::string(4200, 'x'),
         ENAMETOOLONG},
        {"missing last directory", absolute + "/missing", ENOENT},
        {"missing directory in a relative name", "missing/" + chain, ENOENT},
        {"file at the end", absolute + "/file", ENOTDIR},
        {"short name of a missing directory", "missing", ENOENT},
    };
    DirId here = cwd_id();
    int free_fd = lowest_free_fd();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = c.name;
        errno = 0;
        EXPECT_EQ(-1, chdir_long(name.data()));
        EXPECT_EQ(c.error, errno) << strerror(errno);
        EXPECT_EQ(here, cwd_id());
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(free_fd, lowest_free_fd());
    }
}

// A deep working directory that may be searched but not read cannot be
// kept open, so it is recorded by its long name; re-entering it must not
// need read permission.
TEST_F(ChdirLong, RestoresUnreadableDeepWorkingDirectoryByName)
{
    SKIP_UNLESS_ROOT("to become nobody");
    const std::string base = temp.path;
    auto check = [&]() -> std::string {
        int fd = make_tree(base, chain_of(std::string(47, 'u'), 4800));
        DirId deep = dir_id_of_fd(fd);
        if (fchdir(fd) != 0 || chmod(".", 0300) != 0)
            return "cannot lock the deep directory";
        close(fd);
        return round_trip_by_name(deep, 4096);
    };
    EXPECT_EXIT(exit_with_verdict(check, true), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(ChdirLong, OpenRelativeKeepsWorkingDirectory)
{
    ASSERT_EQ(0, mkdir("sub", 0755));
    write_file("sub/file", "in sub");
    write_file("file", "here");
    int sub = open("sub", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sub, 0);
    struct Case {
        const char *what;
        int dir;
        const char *name, *content;
    };
    const Case cases[] = {
        {"below a descriptor", sub, "file", "in sub"},
        {"below the working directory", AT_FDCWD, "file", "here"},
    };
    DirId here = cwd_id();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open_relative(c.dir, c.name, O_RDONLY);
        ASSERT_GE(fd, 3);
        char buffer[16] = {};
        EXPECT_GT(read(fd, buffer, sizeof buffer - 1), 0);
        EXPECT_STREQ(c.content, buffer);
        close(fd);
        EXPECT_EQ(here, cwd_id());
    }
    errno = 0;
    EXPECT_EQ(-1, open_relative(sub, "missing", O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(here, cwd_id());
    close(sub);
}
