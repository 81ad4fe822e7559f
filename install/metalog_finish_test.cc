// Command-line tests of finishing a metalog: a staging by a Makefile of
// links, "mkdir -p" directories, a later chmod and parallel appends, read
// by the three mtree readers; the errors that keep the metalog as it was.
#include "install/metalog_finish.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "testing/install_cli.h"
#include "testing/testing.h"

static const std::string make_program = find_in_path("make");
static const std::string bsdtar = find_in_path("bsdtar");
static const std::string mtree = find_in_path("mtree");
static const std::string makefs = find_in_path("makefs");

static const std::string source_date = "1700000000";
static const std::string abc_digest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A project as packagers meet them: shared-library links and program
// aliases made by ln -s, directories by install -d and by mkdir -p, a
// library installed executable and then given mode 644, a hard link, a
// file installed for a different owner; install-renamed renames a file
// after installing it.
static const char makefile[] =
    "prefix = /usr\n"
    "bindir = $(prefix)/bin\n"
    "libdir = $(prefix)/lib\n"
    "mandir = $(prefix)/share/man\n"
    "docdir = $(prefix)/share/doc/lz\n"
    "INSTALL = install\n"
    "INSTALL_PROGRAM = $(INSTALL) -m 755\n"
    "INSTALL_DATA = $(INSTALL) -m 644\n"
    "MKDIR_P = mkdir -p\n"
    "install: install-bin install-lib install-man install-doc\n"
    "install-bin:\n"
    "\t$(INSTALL) -d $(DESTDIR)$(bindir)\n"
    "\t$(INSTALL_PROGRAM) lz $(DESTDIR)$(bindir)/lz\n"
    "\tln -sf lz $(DESTDIR)$(bindir)/lzcat\n"
    "\tln -sf lz $(DESTDIR)$(bindir)/unlz\n"
    "\t$(INSTALL) -o svc -g svc -m 4755 lz $(DESTDIR)$(bindir)/lzsu\n"
    "install-lib:\n"
    "\t$(INSTALL) -d $(DESTDIR)$(libdir)/pkgconfig\n"
    "\t$(INSTALL_DATA) liblz.pc $(DESTDIR)$(libdir)/pkgconfig\n"
    "\t$(INSTALL_PROGRAM) liblz.so.1.9.4 $(DESTDIR)$(libdir)\n"
    "\tln -sf liblz.so.1.9.4 $(DESTDIR)$(libdir)/liblz.so.1\n"
    "\tln -sf liblz.so.1.9.4 $(DESTDIR)$(libdir)/liblz.so\n"
    "\t$(INSTALL_PROGRAM) liblz.a $(DESTDIR)$(libdir)/liblz.a\n"
    "\tchmod 644 $(DESTDIR)$(libdir)/liblz.a\n"
    "install-man:\n"
    "\t$(MKDIR_P) $(DESTDIR)$(mandir)/man1\n"
    "\t$(INSTALL_DATA) lz.1 $(DESTDIR)$(mandir)/man1/lz.1\n"
    "\tln -sf lz.1 $(DESTDIR)$(mandir)/man1/lzcat.1\n"
    "install-doc:\n"
    "\t$(MKDIR_P) $(DESTDIR)$(docdir)\n"
    "\t$(INSTALL_DATA) README $(DESTDIR)$(docdir)\n"
    "\tln $(DESTDIR)$(docdir)/README $(DESTDIR)$(docdir)/READ.ME\n"
    "install-renamed:\n"
    "\t$(MKDIR_P) $(DESTDIR)$(docdir)\n"
    "\t$(INSTALL_DATA) Changes $(DESTDIR)$(docdir)/Changes\n"
    "\tmv -f $(DESTDIR)$(docdir)/Changes $(DESTDIR)$(docdir)/changelog\n";

// Names that readers take apart, as patterns or escapes, installed into
// usr/share/odd by hand; bytes above 127 as UTF-8, which archivers keep.
// Taken as a pattern, "st*r" would claim "star" too.
static const std::vector<std::string> odd_names = {
    "with space", "new\nline", "h#sh", "eq=sign",    "st*r",
    "star",       "q?m",       "br[k", "caf\303\251"};

// The symbolic links the staging makes, below the stage.
static const std::vector<std::string> staged_links = {
    "usr/bin/lzcat",
    "usr/bin/unlz",
    "usr/lib/liblz.so",
    "usr/lib/liblz.so.1",
    "usr/share/man/man1/lzcat.1",
    "usr/share/odd/to st*r",
    "usr/share/odd/to new\nline"};

// The user database that NetBSD's readers are given for names this
// system lacks.
static std::string user_database(const TempDir &t)
{
    std::string db = t / "db";
    mkdir(db.c_str(), 0755);
    write_file(db + "/master.passwd", "root:*:0:0::0:0:root:/root:/bin/sh\n"
                                      "svc:*:1234:1234::0:0:svc:/:/bin/sh\n");
    write_file(db + "/group", "root:*:0:\nsvc:*:1234:\n");
    return db;
}

// The command line every step of a staging into STAGE shares, as a
// packager's INSTALL would hold it.
static std::vector<std::string> install_words(const TempDir &t,
                                              const std::string &stage)
{
    return {install_program,
            "--unprivileged",
            "-o",
            "root",
            "-g",
            "root",
            "--metalog=" + (t / stage + ".log"),
            "--metalog-root=" + (t / stage)};
}

static std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        if (!text.empty())
            text.push_back(' ');
        text.append(word);
    }
    return text;
}

// The options of the unprivileged runs in T, with SOURCE_DATE_EPOCH.
static RunOptions staging_options(const TempDir &t)
{
    RunOptions options = unprivileged_in(t);
    options.env.push_back("SOURCE_DATE_EPOCH=" + source_date);
    return options;
}

// Writes the project's sources into T once.
static void write_project(const TempDir &t)
{
    if (exists(t / "Makefile"))
        return;
    write_file(t / "Makefile", makefile);
    write_file(t / "lz", "#!/bin/sh\necho lz\n");
    write_file(t / "liblz.so.1.9.4", std::string(5000, '\x7f'));
    write_file(t / "liblz.a", "!<arch>\n");
    write_file(t / "liblz.pc", "Name: lz\n");
    write_file(t / "lz.1", ".TH LZ 1\n");
    write_file(t / "README", "abc");
    write_file(t / "Changes", "changes\n");
    write_file(t / "odd", "odd\n");
}

// Stages the project into T/STAGE as an ordinary user with make -j, the
// metalog in T/STAGE.log; with the target "install" adds the odd names.
static void stage(const TempDir &t, const std::string &stage,
                  const std::string &target = "install")
{
    write_project(t);
    RunOptions options = staging_options(t);
    std::string root = t / stage;
    mkdir(root.c_str(), 0755);
    if (geteuid() == 0) {
        EXPECT_EQ(0, chown(root.c_str(), nobody_uid, nobody_gid));
    }
    std::vector<std::string> words = install_words(t, stage);
    RunResult made = run_program(
        make_program,
        {"-s", "-j4", target, "DESTDIR=" + root, "INSTALL=" + joined(words)},
        options);
    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_EQ("", made.err);
    if (target != "install")
        return;
    std::string odd = root + "/usr/share/odd";
    std::vector<std::string> args(words.begin() + 1, words.end());
    args.insert(args.end(), {"-d", odd});
    EXPECT_EQ(0, run_program(install_program, args, options).status);
    args.erase(args.end() - 2, args.end());
    args.insert(args.end(), {"-m", "640", "-t", odd});
    for (const std::string &name : odd_names) {
        write_file(t / name, "odd " + name);
        args.push_back(name);
    }
    RunResult r = run_program(install_program, args, options);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, symlink("st*r", (odd + "/to st*r").c_str()));
    EXPECT_EQ(0, symlink("new\nline", (odd + "/to new\nline").c_str()));
}

// Finishes the metalog of T/STAGE as the staging's last step.
static RunResult finish(const TempDir &t, const std::string &stage)
{
    std::vector<std::string> words = install_words(t, stage);
    std::vector<std::string> args(words.begin() + 1, words.end());
    args.push_back("--finish-metalog");
    return run_program(install_program, args, staging_options(t));
}

static RunResult stage_and_finish(const TempDir &t, const std::string &name)
{
    stage(t, name);
    return finish(t, name);
}

// The word that has bsdtar read the entries from the metalog FILE.
static std::string metalog_word(const std::string &file)
{
    std::string word = "@";
    word.append(file);
    return word;
}

#define SKIP_WITHOUT_MAKE()                                                    \
    SKIP_WITHOUT(make_program, "make", "to stage a project by its Makefile")

// What finishing writes when digests cannot be had.
static std::string finish_err(const std::string &program = "install")
{
    return HAVE_LIBMD
               ? ""
               : program + ": warning: built without libmd, so the metalog "
                           "gets no sha256 digests\n";
}

// TEXT with each \ooo turned back into its byte.
static std::string unescaped(const std::string &text)
{
    std::string name;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            name +=
                static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            name += text[i];
        }
    }
    return name;
}

// One record of a finished metalog: its name below the root, unescaped,
// and its keywords.
struct Record {
    std::string name;
    std::map<std::string, std::string> words;
};

static std::vector<Record> records_of(const std::string &metalog)
{
    std::vector<Record> records;
    for (const std::string &line : lines_of(read_file(metalog))) {
        std::stringstream in(line);
        std::string name, word;
        in >> name;
        Record record;
        record.name = name == "." ? "" : unescaped(name.substr(2));
        while (in >> word) {
            size_t equals = word.find('=');
            record.words[word.substr(0, equals)] = word.substr(equals + 1);
        }
        records.push_back(record);
    }
    return records;
}

// The components of NAME, each with whether it holds a wildcard.
static std::vector<std::pair<bool, std::string>>
walk_key(const std::string &name)
{
    std::vector<std::pair<bool, std::string>> key;
    std::stringstream in(name);
    for (std::string part; std::getline(in, part, '/');)
        key.emplace_back(part.find_first_of("*?[") != std::string::npos, part);
    return key;
}

// Whether A comes before B in a walk that takes each directory before
// what it holds, and in a directory the names without a wildcard in byte
// order, then those with one.
static bool walks_before(const std::string &a, const std::string &b)
{
    return walk_key(a) < walk_key(b);
}

TEST(MetalogFinish, StagingDescribesTheWholeTree)
{
    SKIP_WITHOUT_MAKE();
    TempDir t;
    RunResult r = stage_and_finish(t, "stage");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(finish_err(install_program), r.err);
    std::vector<Record> records = records_of(t / "stage.log");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("", records[0].name);
    for (size_t i = 1; i < records.size(); i++)
        EXPECT_TRUE(walks_before(records[i - 1].name, records[i].name))
            << records[i - 1].name << " before " << records[i].name;

    // Every entry of the tree, as the tree holds it now, and nothing else.
    std::map<std::string, const Record *> by_name;
    for (const Record &record : records)
        by_name[record.name] = &record;
    namespace fs = std::filesystem;
    std::set<std::string> in_tree = {""};
    for (const fs::directory_entry &entry :
         fs::recursive_directory_iterator(t / "stage"))
        in_tree.insert(entry.path().lexically_relative(t / "stage").string());
    std::set<std::string> recorded;
    for (const Record &record : records)
        recorded.insert(record.name);
    EXPECT_EQ(in_tree, recorded);
    for (const std::string &name : in_tree) {
        SCOPED_TRACE(name);
        if (by_name.count(name) == 0)
            continue;
        const auto &words = by_name[name]->words;
        struct stat st = status_of(t / ("stage/" + name));
        char mode[16];
        snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        EXPECT_EQ(mode, words.at("mode"));
        EXPECT_EQ(source_date + ".000000000", words.at("time"));
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ("file", words.at("type"));
            EXPECT_EQ(std::to_string(st.st_size), words.at("size"));
            EXPECT_EQ(HAVE_LIBMD ? 1u : 0u, words.count("sha256"));
        } else if (S_ISLNK(st.st_mode)) {
            EXPECT_EQ("link", words.at("type"));
            EXPECT_EQ(fs::read_symlink(t / ("stage/" + name)).string(),
                      unescaped(words.at("link")));
        } else {
            EXPECT_EQ("dir", words.at("type"));
        }
        // The owner of INSTALL's -o, but where the Makefile names another.
        bool svc = name == "usr/bin/lzsu";
        EXPECT_EQ(svc ? "svc" : "root", words.at("uname"));
        EXPECT_EQ(svc ? 0u : 1u, words.count("uid"));
        EXPECT_EQ(svc ? "svc" : "root", words.at("gname"));
    }
    ASSERT_EQ(1u, by_name.count("usr/lib/liblz.a"));
    EXPECT_EQ("644", by_name["usr/lib/liblz.a"]->words.at("mode"));
    EXPECT_EQ("4755", by_name["usr/bin/lzsu"]->words.at("mode"));
    if (HAVE_LIBMD) {
        for (const char *name :
             {"usr/share/doc/lz/README", "usr/share/doc/lz/READ.ME"})
            EXPECT_EQ(abc_digest, by_name[name]->words.at("sha256")) << name;
    }

    // Finishing again changes nothing: what is recorded is kept as it is.
    std::string finished = read_file(t / "stage.log");
    r = finish(t, "stage");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(finished, read_file(t / "stage.log"));
}

TEST(MetalogFinish, BsdtarPacksEveryEntryWithItsOwner)
{
    SKIP_WITHOUT_MAKE();
    SKIP_WITHOUT(bsdtar, "bsdtar (package libarchive-tools)",
                 "to pack the staged tree");
    TempDir t;
    RunResult r = stage_and_finish(t, "stage");
    ASSERT_EQ(0, r.status) << r.err;
    RunOptions utf8;
    utf8.env = {"LC_ALL=C.UTF-8"};
    RunResult packed = run_program(bsdtar,
                                   {"-cf", t / "pkg.tar", "-C", t / "stage",
                                    metalog_word(t / "stage.log")},
                                   utf8);
    ASSERT_EQ(0, packed.status) << packed.err;
    EXPECT_EQ("", packed.err);
    std::vector<Listed> listed = list_archive(bsdtar, t / "pkg.tar", false);
    EXPECT_EQ(lines_of(read_file(t / "stage.log")).size(), listed.size());
    std::set<std::string> links;
    for (const Listed &e : listed) {
        SCOPED_TRACE(e.name);
        bool svc = e.name == "./usr/bin/lzsu";
        EXPECT_EQ(svc ? "svc" : "root", e.owner);
        EXPECT_EQ(svc ? "svc" : "root", e.group);
        if (e.mode[0] == 'l')
            links.insert(e.name.substr(2, e.name.find(" -> ") - 2));
        // A hard link is packed as one: the second name points to the first.
        if (e.name.rfind("./usr/share/doc/lz/README", 0) == 0) {
            EXPECT_EQ("./usr/share/doc/lz/README link to "
                      "./usr/share/doc/lz/READ.ME",
                      e.name);
        }
    }
    std::set<std::string> expected;
    for (const std::string &link : staged_links)
        expected.insert(link.find('\n') == std::string::npos
                            ? link
                            : "usr/share/odd/to new\\nline");
    EXPECT_EQ(expected, links);
}

// The finished metalog of T/stage as NetBSD's mtree checks it. This mtree
// compares every keyword that a record has (its -k only picks what -c
// prints), so the words that tell who owns an entry in the package, and
// when it was made, are left out as the sed command in the README does:
// the tree of an unprivileged staging has neither. Its own dump (-C -k)
// would not do, as it writes wildcards unescaped.
static RunResult mtree_check(const TempDir &t)
{
    std::string records;
    for (const std::string &line : lines_of(read_file(t / "stage.log"))) {
        std::stringstream in(line);
        std::string word;
        for (bool first = true; in >> word; first = false) {
            std::string key = word.substr(0, word.find('='));
            if (first || (key != "uname" && key != "uid" && key != "gname" &&
                          key != "gid" && key != "time"))
                records.append(first ? "" : " ").append(word);
        }
        records.append("\n");
    }
    RunOptions options;
    options.stdin_text = records;
    return run_program(mtree, {"-p", t / "stage"}, options);
}

TEST(MetalogFinish, NetbsdMtreeFindsNothingToReport)
{
    SKIP_WITHOUT_MAKE();
    SKIP_WITHOUT(mtree, "mtree (package mtree-netbsd)",
                 "to check the staged tree against the metalog");
    TempDir t;
    ASSERT_EQ(0, stage_and_finish(t, "stage").status);
    RunResult checked = mtree_check(t);
    EXPECT_EQ(0, checked.status) << checked.out << checked.err;
    EXPECT_EQ("", checked.out);
    EXPECT_EQ("", checked.err);
    // What the check would catch: a flipped byte, a changed mode.
    std::string readme = t / "stage/usr/share/doc/lz/README";
    write_file(readme, "abd");
    chmod((t / "stage/usr/lib/liblz.a").c_str(), 0600);
    checked = mtree_check(t);
    EXPECT_EQ(2, checked.status) << checked.out << checked.err;
    EXPECT_NE(std::string::npos, checked.out.find("usr/lib/liblz.a"))
        << checked.out;
    EXPECT_EQ(HAVE_LIBMD != 0, checked.out.find("README") != std::string::npos)
        << checked.out;
}

TEST(MetalogFinish, MakefsBuildsAnImage)
{
    SKIP_WITHOUT_MAKE();
    SKIP_WITHOUT(makefs, "makefs (package makefs)",
                 "to build an image from the metalog");
    TempDir t;
    ASSERT_EQ(0, stage_and_finish(t, "stage").status);
    RunResult built = run_program(
        makefs, {"-N", user_database(t), "-t", "cd9660", "-o", "rockridge",
                 "-F", t / "stage.log", t / "image.iso", t / "stage"});
    ASSERT_EQ(0, built.status) << built.out << built.err;
    if (bsdtar.empty())
        return;
    // What the image holds, as an archiver lists it.
    std::vector<Listed> listed = list_archive(bsdtar, t / "image.iso", true);
    std::map<std::string, Listed> by_name;
    for (const Listed &e : listed)
        by_name[e.name.substr(0, e.name.find(" -> "))] = e;
    ASSERT_EQ(1u, by_name.count("usr/bin/lzsu"));
    EXPECT_EQ("1234", by_name["usr/bin/lzsu"].owner);
    EXPECT_EQ("-rwsr-xr-x", by_name["usr/bin/lzsu"].mode);
    ASSERT_EQ(1u, by_name.count("usr/lib/liblz.so"));
    EXPECT_EQ('l', by_name["usr/lib/liblz.so"].mode[0]);
    EXPECT_EQ("0", by_name["usr/lib/liblz.so"].owner);
    EXPECT_EQ("-rw-r--r--", by_name["usr/lib/liblz.a"].mode);
}

TEST(MetalogFinish, SameSourceDateGivesIdenticalArchives)
{
    SKIP_WITHOUT_MAKE();
    SKIP_WITHOUT(bsdtar, "bsdtar (package libarchive-tools)",
                 "to pack the staged trees");
    TempDir t;
    ASSERT_EQ(0, stage_and_finish(t, "one").status);
    sleep(1);
    ASSERT_EQ(0, stage_and_finish(t, "two").status);
    // The stagings differ in time, so the archives could too.
    EXPECT_NE(status_of(t / "one/usr/bin/lz").st_mtim.tv_sec,
              status_of(t / "two/usr/bin/lz").st_mtim.tv_sec);
    RunOptions utf8;
    utf8.env = {"LC_ALL=C.UTF-8"};
    for (const char *stage : {"one", "two"}) {
        RunResult r = run_program(
            bsdtar,
            {"-cf", t / (std::string(stage) + ".tar"), "-C", t / stage,
             metalog_word(t / (std::string(stage) + ".log"))},
            utf8);
        ASSERT_EQ(0, r.status) << r.err;
    }
    std::string one = read_file(t / "one.tar");
    EXPECT_GT(one.size(), 10240u);
    EXPECT_TRUE(one == read_file(t / "two.tar"));
}

TEST(MetalogFinish, ChangedTreeFailsAndKeepsTheMetalog)
{
    SKIP_WITHOUT_MAKE();
    struct Case {
        const char *what;
        const char *target; // of the Makefile
        std::string change; // made to the tree afterwards, by the shell
        std::string err;
    };
    const Case cases[] = {
        {"renamed after it was installed", "install-renamed", "",
         ": `STAGE/usr/share/doc/lz/Changes' is recorded in the metalog but "
         "does not exist\n"},
        {"a file that became a directory", "install",
         "rm stage/usr/bin/lz && mkdir stage/usr/bin/lz",
         ": `STAGE/usr/bin/lz' was recorded as type=file but is type=dir "
         "now\n"},
        {"a file that became a link", "install",
         "ln -sf lz.1 stage/usr/share/man/man1/lz.1",
         ": `STAGE/usr/share/man/man1/lz.1' was recorded as type=file but is "
         "type=link now\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        stage(t, "stage", c.target);
        if (!c.change.empty()) {
            ASSERT_EQ(
                0, run_program("/bin/sh", {"-c", c.change}, staging_options(t))
                       .status);
        }
        std::string before = read_file(t / "stage.log");
        RunResult r = finish(t, "stage");
        std::string err = install_program + c.err;
        err.replace(err.find("STAGE"), 5, t / "stage");
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(before, read_file(t / "stage.log"));
        // Nothing is left beside it either.
        std::vector<std::string> names = entries_of(t.path);
        EXPECT_EQ(1, std::count_if(names.begin(), names.end(),
                                   [](const std::string &name) {
                                       return name.find("stage.log") !=
                                              std::string::npos;
                                   }));
    }
}

TEST(MetalogFinish, RefusedRunsLeaveTheMetalogAlone)
{
    struct Case {
        const char *what;
        std::vector<std::string> args; // --finish-metalog follows
        std::string metalog;           // what M holds before, if it exists
        std::string err;
        std::vector<std::string> env = {};
    };
    const std::string root = "--metalog-root=stage";
    const Case cases[] = {
        {"an operand",
         {"--metalog=M", root, "x"},
         "",
         "install: extra operand `x'\n" + try_help},
        {"no root",
         {"--metalog=M"},
         "",
         "install: --finish-metalog needs --metalog and --metalog-root\n" +
             try_help},
        {"no metalog",
         {root},
         "",
         "install: --finish-metalog needs --metalog and --metalog-root\n" +
             try_help},
        {"a root that is not there",
         {"--metalog=M", "--metalog-root=stgae"},
         "",
         "install: the metalog root `stgae' does not exist\n"},
        {"a metalog that is a link",
         {"--metalog=link", root},
         "",
         "install: not using metalog `link': it is a symbolic link\n"},
        {"a time that is not a number",
         {"--metalog=M", root},
         "",
         "install: invalid SOURCE_DATE_EPOCH `17e8'\n",
         {"SOURCE_DATE_EPOCH=17e8"}},
        {"a line that is not a record",
         {"--metalog=M", root},
         "./a type=file\nusr/b type=file\n",
         "install: `M':2: not a metalog record\n"},
        {"an escape that is not one",
         {"--metalog=M", root},
         "# made by hand\n./a\\9 type=file\n./b\\000 type=file\n",
         "install: `M':2: not a metalog record\n"
         "install: `M':3: not a metalog record\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        mkdir((t / "stage").c_str(), 0755);
        write_file(t / "stage/a", "A");
        if (!c.metalog.empty())
            write_file(t / "M", c.metalog);
        ASSERT_EQ(0, symlink("M", (t / "link").c_str()));
        std::vector<std::string> args = c.args;
        args.push_back("--finish-metalog");
        RunOptions options;
        options.env = c.env;
        RunResult r = run_install(t, args, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(!c.metalog.empty(), exists(t / "M"));
        if (!c.metalog.empty()) {
            EXPECT_EQ(c.metalog, read_file(t / "M"));
        }
    }
}

TEST(MetalogFinish, UnrecordedEntriesGetTheRunsOwners)
{
    TempDir t;
    mkdir((t / "stage").c_str(), 0750);
    mkdir((t / "stage/dir").c_str(), 0700);
    write_file(t / "stage/dir/f", "abc");
    chmod((t / "stage/dir/f").c_str(), 0604);
    make_fifo(t / "stage/fifo", 0620);
    chmod((t / "stage/fifo").c_str(), 0620);
    // A metalog inside the root does not describe itself.
    RunResult r = run_install(
        t, {"--metalog=stage/M", "--metalog-root=stage", "--finish-metalog"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(finish_err(), r.err);
    struct stat st = status_of(t / "stage/dir/f");
    const passwd *user = getpwuid(geteuid());
    const group *found = getgrgid(st.st_gid);
    ASSERT_NE(nullptr, user);
    ASSERT_NE(nullptr, found);
    std::string owner = std::string(" uname=") + user->pw_name +
                        " uid=" + std::to_string(geteuid()) +
                        " gname=" + found->gr_name +
                        " gid=" + std::to_string(st.st_gid);
    std::vector<std::string> expected = {
        ". type=dir" + owner + " mode=750",
        "./dir type=dir" + owner + " mode=700",
        "./dir/f type=file" + owner + " mode=604 size=3" +
            (HAVE_LIBMD ? " sha256=" + abc_digest : ""),
        "./fifo type=fifo" + owner + " mode=620",
    };
    EXPECT_EQ(expected, lines_of(read_file(t / "stage/M")));

    // -o and -g as numbers, as ordinary records have them.
    r = run_install(t, {"--metalog=N", "--metalog-root=stage", "-o", "0", "-g",
                        "0", "--finish-metalog"});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines = lines_of(read_file(t / "N"));
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(". type=dir uid=0 gid=0 mode=750", lines[0]);
    EXPECT_EQ("./M type=file uid=0 gid=0 mode=", lines[1].substr(0, 31));

    // What no record can describe fails the whole run.
    make_socket(t / "stage/socket");
    std::string before = read_file(t / "N");
    r = run_install(t, {"--metalog=N", "--metalog-root=stage", "-o", "0", "-g",
                        "0", "--finish-metalog"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: `stage/socket' is not a file, directory, symbolic link "
              "or FIFO, which a metalog cannot describe\n",
              r.err);
    EXPECT_EQ(before, read_file(t / "N"));
}

TEST(MetalogFinish, WithoutTheDigestLibraryRecordsNoDigests)
{
    TempDir t;
    mkdir((t / "stage").c_str(), 0755);
    write_file(t / "stage/f", "abc");
    chmod((t / "stage/f").c_str(), 0644);
    RunOptions options;
    preload_faults(&options, "dlopen:1+:ENOENT");
    RunResult r = run_install(
        t, {"--metalog=M", "--metalog-root=stage", "--finish-metalog"},
        options);
    EXPECT_EQ(0, r.status);
    if (HAVE_LIBMD) {
        const std::string start =
            "install: warning: cannot load " LIBMD_SONAME " (";
        const std::string end = "), so the metalog gets no sha256 digests\n";
        EXPECT_EQ(start, r.err.substr(0, start.size())) << r.err;
        ASSERT_GT(r.err.size(), end.size());
        EXPECT_EQ(end, r.err.substr(r.err.size() - end.size())) << r.err;
    } else {
        EXPECT_EQ(finish_err(), r.err);
    }
    std::vector<std::string> lines = lines_of(read_file(t / "M"));
    ASSERT_EQ(2u, lines.size());
    const std::string tail = " mode=644 size=3";
    EXPECT_EQ(tail, lines[1].substr(lines[1].size() - tail.size()));
}
