// Tests of backup-method selection and of backup names against real
// directories.
#include "backup/backup_name.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/backup_methods.h"
#include "testing/testing.h"

// The listing the names below keep, as one run would.
static BackupListing kept_listing;

// A test may pose as a file system with another name limit: the library's
// name-limit queries resolve to these (the binary is linked with
// --wrap=pathconf,--wrap=fpathconf), which otherwise defer to the C
// library's. A posed limit of 0 means "no limit", -1 a failing query.
static bool posing = false;
// Consulted only while posing is set, so a value left over from an ended pose has no effect.
static long posed_name_max = 0;

// Follows the convention of pathconf, where -1 means "no limit" if errno is unchanged and a
// failure if errno was set. name_limit clears errno before it asks, and tells the two apart that
// way.
static long posed_limit()
{
    if (posed_name_max == 0)
        return -1; // errno untouched: no limit
    // The -1 of a failing pose is itself the value returned below; errno is what makes it a
    // failure.
    if (posed_name_max < 0)
        errno = EIO;
    return posed_name_max;
}

// With --wrap, the linker binds these names to the C library's own functions and sends the
// library's plain calls to the __wrap_ versions.
extern "C" long __real_pathconf(const char *path, int name);
extern "C" long __real_fpathconf(int fd, int name);

extern "C" long __wrap_pathconf(const char *path, int name)
{
    if (posing && name == _PC_NAME_MAX)
        return posed_limit();
    return __real_pathconf(path, name);
}

// Names with a directory part arrive here, because name_limit asks through the held descriptor;
// only AT_FDCWD goes to pathconf.
extern "C" long __wrap_fpathconf(int fd, int name)
{
    if (posing && name == _PC_NAME_MAX)
        return posed_limit();
    return __real_fpathconf(fd, name);
}

// Poses for the life of the object. Poses do not nest: the end of an inner one would switch off
// the outer one too.
struct PosedNameMax {
    explicit PosedNameMax(long limit)
    {
        posing = true;
        posed_name_max = limit;
    }
    ~PosedNameMax()
    {
        posing = false;
    }
};

// Sets the environment variable for one test and takes it away after.
struct EnvScope {
    EnvScope(const char *name, const char *value) : name(name)
    {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope()
    {
        unsetenv(name);
    }
    // Only the pointer is kept, so the string must outlive the scope; the tests pass literals.
    const char *name;
};

// Sets the suffix of simple backups for one scope. The pointer is stored as it is, so the string
// must live as long as the scope. The end restores "~" rather than the previous suffix, so after
// an inner scope ends, an outer one no longer applies.
struct SuffixScope {
    explicit SuffixScope(const char *suffix)
    {
        simple_backup_suffix = suffix;
    }
    ~SuffixScope()
    {
        simple_backup_suffix = "~";
    }
};

// A descriptor of the directory that holds NAME's last component, as the
// copy holds it; AT_FDCWD for a bare name. The caller closes it.
static int hold_directory_of(const std::string &name)
{
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return AT_FDCWD;
    // The slash stays in the name, so that a file directly under the root gives "/" and not an
    // empty path.
    std::string dir = name.substr(0, slash + 1);
    // O_PATH needs no read permission on the directory itself, so a directory that cannot be
    // listed can still be held.
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // An ASSERT macro cannot be used here, as it returns from the function without a value.
    EXPECT_LE(0, fd) << dir;
    return fd;
}

// The backup name for NAME in DIR_FD, or "" when there is none (errno
// then tells why); *NUMBERED, when given, tells whether it is to be taken
// only while free.
static std::string backup_in(int dir_fd, const std::string &name,
                             BackupMethod method, bool *numbered = nullptr)
{
    bool is_numbered;
    // Cleared so that an error left by an earlier call is not taken for the reason of an empty
    // result.
    errno = 0;
    char *result = backup_file_name(&kept_listing, dir_fd, name.c_str(), method,
                                    &is_numbered);
    std::string copy = result != nullptr ? result : "";
    free(result);
    if (numbered != nullptr)
        *numbered = is_numbered;
    return copy;
}

// The backup name of NAME from a fresh look at its directory.
static std::string backup_of(const std::string &name, BackupMethod method,
                             bool *numbered = nullptr)
{
    // Without this, entries the test wrote since the last call would go unseen, and a name limit
    // learned under another pose would still apply.
    forget_backup_listing(&kept_listing);
    int fd = hold_directory_of(name);
    std::string backup = backup_in(fd, name, method, numbered);
    // Closing the descriptor and the listing may change errno, which callers read to learn why
    // there is no name.
    int saved = errno;
    // AT_FDCWD is negative and was never opened, so it is not closed.
    if (fd >= 0)
        close(fd);
    forget_backup_listing(&kept_listing);
    errno = saved;
    return backup;
}

TEST(SelectBackupMethod, WordsAndAbbreviations)
{
    EnvScope env("VERSION_CONTROL", nullptr);
    struct Case {
        const char *word;
        BackupMethod method;
    };
    // Each abbreviation leads to a single value. The words beginning with "n" part at their second
    // letter: "no" is none, "ne" never, "ni" nil and "nu" numbered.
    static constexpr Case cases[] = {
        {"t", numbered_backups},   {"nu", numbered_backups},
        {"ne", BACKUP_SIMPLE},     {"ni", BACKUP_EXISTING},
        {"no", BACKUP_NONE},       {"e", BACKUP_EXISTING},
        {"s", BACKUP_SIMPLE},      {"o", BACKUP_NONE},
        {"simple", BACKUP_SIMPLE}, {"never", BACKUP_SIMPLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.method, select_backup_method("backup type", c.word));
    }
}

TEST(SelectBackupMethod, FallsBackToVersionControl)
{
    struct Case {
        const char *what, *word, *env;
        BackupMethod method;
    };
    // An empty string counts as absent, both as word and as variable. The last row shows that a
    // given word keeps the variable from being looked at: "bogus" would otherwise end the process.
    static constexpr Case cases[] = {
        {"no word, unset", nullptr, nullptr, BACKUP_EXISTING},
        {"empty word, unset", "", nullptr, BACKUP_EXISTING},
        {"no word, empty", nullptr, "", BACKUP_EXISTING},
        {"no word, numbered", nullptr, "numbered", numbered_backups},
        {"empty word, never", "", "never", BACKUP_SIMPLE},
        {"no word, abbreviation", nullptr, "of", BACKUP_NONE},
        {"word over variable", "nil", "t", BACKUP_EXISTING},
        {"word over invalid variable", "simple", "bogus", BACKUP_SIMPLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so that no row sees the variable of the one before.
        EnvScope env("VERSION_CONTROL", c.env);
        EXPECT_EQ(c.method, select_backup_method("backup type", c.word));
    }
}

static const std::string try_line = "Try `prog --help' for more information.\n";

// The message names $VERSION_CONTROL and not the caller's "backup type", because the bad word came
// from the variable. The call runs in a child process, since argmatch_die exits.
TEST(SelectBackupMethod, InvalidVersionControlEndsTheProcess)
{
    EnvScope env("VERSION_CONTROL", "bogus");
    EXPECT_EXIT(
        {
            name_program("prog");
            select_backup_method("backup type", nullptr);
        },
        testing::ExitedWithCode(1),
        exactly("prog: invalid argument `bogus' for `$VERSION_CONTROL'\n" +
                valid_methods + try_line));
}

TEST(SelectBackupMethod, AmbiguousWordEndsTheProcess)
{
    // A valid variable, to show that a bad word is reported and not replaced by the fallback. The
    // word "n" begins none, never, nil and numbered, whose values differ.
    EnvScope env("VERSION_CONTROL", "t");
    EXPECT_EXIT(
        {
            name_program("prog");
            select_backup_method("backup type", "n");
        },
        testing::ExitedWithCode(1),
        exactly("prog: ambiguous argument `n' for `backup type'\n" +
                valid_methods + try_line));
}

TEST(BackupFileName, SimpleSuffix)
{
    TempDir tmp;
    mkdir((tmp / "dir").c_str(), 0755);
    write_file(tmp / "dir/f", "");
    EXPECT_EQ(tmp / "dir/f~", backup_of(tmp / "dir/f", BACKUP_SIMPLE));
    SuffixScope suffix(".bak");
    EXPECT_EQ(tmp / "dir/f.bak", backup_of(tmp / "dir/f", BACKUP_SIMPLE));
    // A suffix longer than the room for a number.
    SuffixScope longer(".a-rather-long-suffix");
    // With its terminator this suffix takes 22 bytes against the 9 reserved for a number, so the
    // buffer has to be sized by the suffix.
    EXPECT_EQ(tmp / "dir/f.a-rather-long-suffix",
              backup_of(tmp / "dir/f", BACKUP_SIMPLE));
}

TEST(BackupFileName, NumbersFromTheDirectory)
{
    struct Case {
        const char *what;
        std::vector<const char *> entries;
        BackupMethod method;
        const char *backup;
    };
    // Only 1, 2 and 10 count as backups of "f". The others have a leading zero, a letter among the
    // digits, no digits, another file's name, or no "~" at the end.
    const std::vector<const char *> ten_and_others = {
        "f",      "f.~1~", "f.~2~", "f.~10~",  "f.~01~",
        "f.~3x~", "f.~~",  "g.~5~", "f.~12~x", "f.~99",
    };
    // Numbers are handled as strings of digits: the longer one is higher, and equal lengths
    // compare digit by digit, so 10 beats 9 and no integer can overflow. Adding one turns trailing
    // nines to zeros and raises the digit before them, 1299 to 1300; a number of nines alone grows
    // a digit, 99 to 100.
    const Case cases[] = {
        {"highest is 10", ten_and_others, numbered_backups, "f.~11~"},
        {"existing, highest is 10", ten_and_others, BACKUP_EXISTING, "f.~11~"},
        {"existing with 4", {"f", "f.~4~"}, BACKUP_EXISTING, "f.~5~"},
        {"existing with none",
         {"f", "g.~5~", "f.~0~", "f~"},
         BACKUP_EXISTING,
         "f~"},
        {"numbered with none",
         {"f", "f~", "ff.~3~"},
         numbered_backups,
         "f.~1~"},
        {"nine", {"f.~9~"}, numbered_backups, "f.~10~"},
        {"ninety-nine", {"f.~99~"}, numbered_backups, "f.~100~"},
        {"longer beats larger digits",
         {"f.~9~", "f.~10~", "f.~8~"},
         numbered_backups,
         "f.~11~"},
        {"digit by digit",
         {"f.~19~", "f.~2~", "f.~21~", "f.~20~"},
         numbered_backups,
         "f.~22~"},
        {"carry stops", {"f.~1299~"}, numbered_backups, "f.~1300~"},
        {"all nines then more",
         {"f.~999~", "f.~1000~", "f.~998~"},
         numbered_backups,
         "f.~1001~"},
        {"beyond any integer",
         {"f.~123456789012345678901234567899~", "f.~5~"},
         numbered_backups,
         "f.~123456789012345678901234567900~"},
        {"long all nines",
         {"f.~99999999999999999999~"},
         BACKUP_EXISTING,
         "f.~100000000000000000000~"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        for (const char *entry : c.entries)
            write_file(tmp / entry, "");
        bool numbered;
        // Some rows have no entry "f" at all: the name is worked out from the numbered entries,
        // not from the file itself.
        EXPECT_EQ(tmp / c.backup, backup_of(tmp / "f", c.method, &numbered));
        // In this table a dot appears in numbered names only, so it tells which flag to expect.
        EXPECT_EQ(strchr(c.backup, '.') != nullptr, numbered);
    }
}

TEST(BackupFileName, NameWithoutDirectoryScansWorkingDirectory)
{
    TempDir tmp;
    write_file(tmp / "f.~3~", "");
    char *saved = getcwd(nullptr, 0);
    ASSERT_EQ(0, chdir(tmp.path.c_str()));
    // Both results are taken before the checks, so that the working directory is restored even
    // when a check fails. "g" stays simple, because the numbered backup present belongs to "f".
    std::string numbered = backup_of("f", numbered_backups);
    std::string simple = backup_of("g", BACKUP_EXISTING);
    ASSERT_EQ(0, chdir(saved));
    free(saved);
    EXPECT_EQ("f.~4~", numbered);
    EXPECT_EQ("g~", simple);
}

TEST(BackupFileName, UnreadableDirectoryGivesFirstNumber)
{
    TempDir tmp;
    // The child gives up its privileges and must still be able to pass through the parent
    // directory.
    ASSERT_EQ(0, chmod(tmp.path.c_str(), 0755));
    const std::string dir = tmp / "d";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    write_file(dir + "/f.~4~", ""); // would give f.~5~ if it could be read
    // Others may search the directory but not read it: its status is available through the held
    // descriptor, while opening it for listing fails. Root would read it regardless of the mode,
    // hence the change of user, made in a child so that the test process keeps its own rights.
    ASSERT_EQ(0, chmod(dir.c_str(), 0311));
    // A number found taken counts even where the directory cannot tell.
    EXPECT_EXIT(
        {
            become_nobody();
            fprintf(stderr, "%s %s ",
                    backup_of(dir + "/f", numbered_backups).c_str(),
                    backup_of(dir + "/f", BACKUP_EXISTING).c_str());
            int fd = hold_directory_of(dir + "/f");
            std::string first = backup_in(fd, dir + "/f", numbered_backups);
            note_backup_taken(&kept_listing, first.c_str());
            fprintf(stderr, "%s",
                    backup_in(fd, dir + "/f", numbered_backups).c_str());
            exit(0);
        },
        testing::ExitedWithCode(0),
        exactly(dir + "/f.~1~ " + dir + "/f~ " + dir + "/f.~2~"));
    // Makes the directory listable again, which removing its contents requires.
    chmod(dir.c_str(), 0755);
}

// One listing per directory serves every file in it, and this run's own
// backups keep it current; a number found taken lists the directory again.
TEST(BackupFileName, ListingKeptForTheDirectory)
{
    TempDir tmp, other;
    write_file(tmp / "f.~2~", "");
    write_file(other / "f.~40~", "");
    forget_backup_listing(&kept_listing);
    int fd = hold_directory_of(tmp / "f");
    int other_fd = hold_directory_of(other / "f");
    EXPECT_EQ(tmp / "f.~3~", backup_in(fd, tmp / "f", numbered_backups));
    write_file(tmp / "f.~7~", ""); // made by someone else meanwhile
    // The same answer as before: the listing is not read again, so number 7 goes unseen, and
    // merely asking for a name records nothing.
    EXPECT_EQ(tmp / "f.~3~", backup_in(fd, tmp / "f", numbered_backups));
    note_backup_made(&kept_listing, (tmp / "f.~3~").c_str());
    EXPECT_EQ(tmp / "f.~4~", backup_in(fd, tmp / "f", numbered_backups));
    // Listing the directory again brings in 7. The taken number 4 is lower and changes nothing, so
    // the next is 8.
    note_backup_taken(&kept_listing, (tmp / "f.~4~").c_str());
    EXPECT_EQ(tmp / "f.~8~", backup_in(fd, tmp / "f", BACKUP_EXISTING));
    // Files without numbered backups get theirs in any order.
    for (const char *name : {"m", "z", "a", "n"})
        note_backup_made(&kept_listing, (tmp / name + ".~1~").c_str());
    // These backups exist only as notes, not on disk. Noted as m, z, a, n, they are inserted at
    // the end, at the front and in between, and the binary search finds each only if the order
    // held.
    for (const char *name : {"a", "m", "n", "z"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tmp / name + ".~2~",
                  backup_in(fd, tmp / name, BACKUP_EXISTING));
    }
    // "b" would sort between the noted "a" and "f", so the search must report it as absent and not
    // settle for a neighbour.
    EXPECT_EQ(tmp / "b~", backup_in(fd, tmp / "b", BACKUP_EXISTING));
    // Another device and inode pair drops the first listing, so 41 comes from this directory's own
    // 40.
    EXPECT_EQ(other / "f.~41~",
              backup_in(other_fd, other / "f", numbered_backups));
    close(fd);
    close(other_fd);
    forget_backup_listing(&kept_listing);
}

// The numbers come from the directory the caller holds, even once its name
// leads to another one.
TEST(BackupFileName, ListsTheHeldDirectoryNotItsName)
{
    TempDir tmp;
    ASSERT_EQ(0, mkdir((tmp / "d").c_str(), 0755));
    write_file(tmp / "d/f.~5~", "");
    forget_backup_listing(&kept_listing);
    // Must come before the rename, so that the descriptor stays with the directory that holds
    // number 5.
    int fd = hold_directory_of(tmp / "d/f");
    ASSERT_EQ(0, rename((tmp / "d").c_str(), (tmp / "held").c_str()));
    ASSERT_EQ(0, mkdir((tmp / "d").c_str(), 0755));
    // The result keeps the path as spelled, yet its number comes from the renamed directory. The
    // new, empty "d" would have given number 1.
    EXPECT_EQ(tmp / "d/f.~6~", backup_in(fd, tmp / "d/f", numbered_backups));
    close(fd);
    forget_backup_listing(&kept_listing);
}

TEST(BackupFileName, LengthLimitOfThisFileSystem)
{
    TempDir tmp;
    errno = 0;
    ASSERT_EQ(255, pathconf(tmp.path.c_str(), _PC_NAME_MAX))
        << "these cases assume names of up to 255 bytes";
    // The lengths straddle the limit of 255. With ".~9~", 250 bytes make 254 and the next number
    // makes exactly 255; 251 bytes make 255 already, and ".~10~" would make 256. With 249, numbers
    // 12 and 13 both make 254.
    const std::string n249(249, 'a'), n250(250, 'b'), n251(251, 'c'),
        n255(255, 'd');
    write_file(tmp / (n249 + ".~12~"), "");
    write_file(tmp / (n250 + ".~9~"), "");
    write_file(tmp / (n251 + ".~9~"), "");
    struct Case {
        const char *what;
        std::string name, suffix;
        BackupMethod method;
        std::string backup;
    };
    // A name that is too long loses its whole suffix for a single "~": 250 + 8 is 258, so the "~"
    // goes right after the 250 bytes. When the file's own name fills the limit, its last byte
    // gives way too: 255 bytes become 254 and "~".
    const Case cases[] = {
        {"250 bytes, 8-byte suffix", n250, ".old.bak", BACKUP_SIMPLE,
         n250 + "~"},
        {"250 bytes, 5-byte suffix fits", n250, ".orig", BACKUP_SIMPLE,
         n250 + ".orig"},
        {"255 bytes, simple", n255, "~", BACKUP_SIMPLE,
         n255.substr(0, 254) + "~"},
        {"255 bytes, existing without numbered backups", n255, "~",
         BACKUP_EXISTING, n255.substr(0, 254) + "~"},
        {"next number just fits", n250, "~", numbered_backups, n250 + ".~10~"},
        {"as long as an existing backup", n249, "~", BACKUP_EXISTING,
         n249 + ".~13~"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SuffixScope suffix(c.suffix.c_str());
        bool numbered;
        EXPECT_EQ(tmp / c.backup, backup_of(tmp / c.name, c.method, &numbered));
        // The simple suffixes used here never put "~" right after a dot, so ".~" marks the
        // numbered names.
        EXPECT_EQ(c.backup.find(".~") != std::string::npos, numbered);
    }
    // Cut, a numbered name would be the one simple name that each later
    // backup replaces: there is none instead.
    const Case too_long[] = {
        {"255 bytes, numbered", n255, "~", numbered_backups, ""},
        {"one digit more", n251, "~", numbered_backups, ""},
        {"one digit more, existing", n251, "~", BACKUP_EXISTING, ""},
    };
    for (const Case &c : too_long) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ("", backup_of(tmp / c.name, c.method));
        // Readable here because backup_of puts errno back after its cleanup.
        EXPECT_EQ(ENAMETOOLONG, errno);
    }
}

TEST(BackupFileName, UnanswerableLimitCountsAs255)
{
    TempDir tmp;
    const std::string n255(255, 'x');
    PosedNameMax failing(-1);
    // The uncut name would take 256 bytes. A failing query mistaken for "no limit" would leave it
    // whole.
    EXPECT_EQ(tmp / (n255.substr(0, 254) + "~"),
              backup_of(tmp / n255, BACKUP_SIMPLE));
    EXPECT_EQ("", backup_of(tmp / n255, numbered_backups));
}

TEST(BackupFileName, PosedLimits)
{
    TempDir tmp;
    struct Case {
        const char *what, *name, *suffix;
        long limit;
        const char *backup;
    };
    // Names of up to 14 bytes are accepted without asking for the limit, so 10 + 4 bytes stay
    // whole even under a limit of 4. At 15 bytes the limit of 12 applies: the 10-byte name keeps
    // all its bytes before the "~", the 15-byte one only 11.
    static constexpr Case cases[] = {
        {"14 bytes stay", "abcdefghij", "~~~~", 4, "abcdefghij~~~~"},
        {"15 bytes are cut", "abcdefghij", "~~~~~", 12, "abcdefghij~"},
        {"name at the limit", "abcdefghijklmno", "~", 12, "abcdefghijk~"},
        {"no limit", "abcdefghijklmnopqrstuvwxyz", ".suffix", 0,
         "abcdefghijklmnopqrstuvwxyz.suffix"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SuffixScope suffix(c.suffix);
        PosedNameMax posed(c.limit);
        EXPECT_EQ(tmp / c.backup, backup_of(tmp / c.name, BACKUP_SIMPLE));
    }
}

// A next number as long as the highest needs no more room than the backup
// already there, so only a number that grows a digit meets the limit.
TEST(BackupFileName, PosedLimitAndNumberedBackups)
{
    struct Case {
        const char *what, *entry;
        const char *backup;
    };
    // Both entries take 19 bytes, well over the posed 12. Going from 5 to 6 keeps the length and
    // returns before the limit is looked at; going from 9 to 10 adds a digit, meets the limit and
    // gives no name.
    static constexpr Case cases[] = {
        {"as long as the highest", "abcdefghijklmno.~5~",
         "abcdefghijklmno.~6~"},
        {"one digit more", "abcdefghijklmno.~9~", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp / c.entry, "");
        // Posed only after the entry is written; the pose changes what the limit queries answer,
        // not what the real file system accepts.
        PosedNameMax posed(12);
        EXPECT_EQ(c.backup != nullptr ? tmp / c.backup : "",
                  backup_of(tmp / "abcdefghijklmno", numbered_backups));
    }
}
