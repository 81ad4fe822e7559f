// Command-line tests of the help text and the version text.
#include "install/usage.h"

#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "testing/install_cli.h"
#include "testing/testing.h"

// Runs install with its help and version options and compares exit status and output with texts
// spelled out here, so a change of wording in the program must be repeated in this file. The help
// is held as one string, and its line splits need not match the program's pieces, since only the
// joined bytes count. The address macro must expand to a string literal, because it is joined to
// its neighbours at compile time.
static const std::string help_text =
    "Usage: install [OPTION]... [-T] SOURCE DEST\n"
    "  or:  install [OPTION]... SOURCE... DIRECTORY\n"
    "  or:  install [OPTION]... -t DIRECTORY SOURCE...\n"
    "  or:  install [OPTION]... -d DIRECTORY...\n"
    "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) "
    "to\n"
    "the existing DIRECTORY, while setting permission modes and "
    "owner/group.\n"
    "In the 4th form, create all components of the given DIRECTORY(ies).\n"
    "\n"
    "Mandatory arguments to long options are mandatory for short options "
    "too.\n"
    "      --backup[=CONTROL] make a backup of each existing destination "
    "file\n"
    "  -b                  like --backup but does not accept an argument\n"
    "  -c                  (ignored)\n"
    "  -C, --compare       leave a destination alone when its content, "
    "owner, group\n"
    "                        and mode already match\n"
    "  -d, --directory     treat all arguments as directory names; create "
    "all\n"
    "                        components of the specified directories\n"
    "  -D                  create all leading components of DEST except "
    "the last,\n"
    "                        then copy SOURCE to DEST\n"
    "  -g, --group=GROUP   set group ownership, instead of process' current "
    "group\n"
    "  -m, --mode=MODE     set permission mode (as in chmod), instead of "
    "rwxr-xr-x\n"
    "  -o, --owner=OWNER   set ownership (super-user only)\n"
    "  -p, --preserve-timestamps   apply access/modification times of SOURCE "
    "files\n"
    "                        to corresponding destination files\n"
    "  -s, --strip         strip symbol tables\n"
    "  -S, --suffix=SUFFIX override the usual backup suffix\n"
    "      --sync=WHEN     flush to disk before naming a copy: none, replaced\n"
    "                        (copies over existing files; default) or all\n"
    "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into "
    "DIRECTORY\n"
    "  -T, --no-target-directory  treat DEST as a normal file\n"
    "  -v, --verbose       print the name of each directory as it is "
    "created\n"
    "      --metalog=FILE  append to FILE an mtree line for each file and "
    "directory\n"
    "                        installed, with the owner, group and mode it is "
    "given\n"
    "      --metalog-root=DIR  record names relative to DIR (default /)\n"
    "      --finish-metalog  rewrite the metalog as the whole tree under its "
    "root,\n"
    "                        with digests; takes no operands\n"
    "      --unprivileged  change no owner or group; take unknown -o and -g "
    "names\n"
    "                        as given, for the metalog\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "The backup suffix is `~', unless set with --suffix or "
    "SIMPLE_BACKUP_SUFFIX.\n"
    "The version control method may be selected via the --backup option or "
    "through\n"
    "the VERSION_CONTROL environment variable.  Here are the values:\n"
    "\n"
    "  none, off       never make backups (even if --backup is given)\n"
    "  numbered, t     make numbered backups\n"
    "  existing, nil   numbered if numbered backups exist, simple "
    "otherwise\n"
    "  simple, never   always make simple backups\n"
    "\n"
    "Report bugs to <" BUG_REPORT_ADDRESS ">.\n";

// The first run compares every byte, blank lines and alignment included, and wants standard error
// empty, so text sent to the wrong stream fails too.
TEST(InstallHelp, FullText)
{
    TempDir t;
    RunResult r = run_install(t, {"--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(help_text, r.out);

    // The usage lines show the name the program was invoked under.
    RunOptions options;
    options.argv0 = "./bin/inst";
    // The shortened --he has to be taken as --help. A find result of 0 means that the output
    // begins with this text; a missing text gives npos and fails as well. The text reaches into
    // the second usage line, so a second use of the name is checked too.
    r = run_install(t, {"--he"}, options);
    EXPECT_EQ(0, r.out.find("Usage: ./bin/inst [OPTION]... [-T] SOURCE "
                            "DEST\n  or:  ./bin/inst [OPTION]... SOURCE..."));
}

// The help branch ends in exit(0), yet status 1 is expected: the failed write has to be reported
// as the process ends and must replace the status. Otherwise a caller would take a lost help text
// for success.
TEST(InstallHelp, WriteErrorAtExit)
{
    TempDir t;
    RunOptions options;
    options.out = StdoutTo::DEV_FULL;
    RunResult r = run_install(t, {"--help"}, options);
    EXPECT_EQ(1, r.status);
    // The words after the last colon are the system's message for ENOSPC, the error that writing
    // to /dev/full gives.
    EXPECT_EQ("install: write error: No space left on device\n", r.err);
}

TEST(InstallVersion, FullText)
{
    // The version macro joins the literals around it, while the year is a number and needs
    // std::to_string. That call also yields the std::string that makes the + operators valid, as
    // two literals cannot be added.
    const std::string expected =
        "install (Ombrel dastrel) " PACKAGE_VERSION "\n"
        "Copyright (C) " +
        std::to_string(COPYRIGHT_YEAR) +
        " the Ombrel dastrel developers.\n"
        "This is free software under the MIT licence: you may use, copy, "
        "modify\n"
        "and pass it on, provided that the copyright notice and this "
        "permission\n"
        "notice are kept. There is NO WARRANTY, to the extent permitted by "
        "law.\n"
        "\n"
        "Written by the Ombrel dastrel developers.\n";
    TempDir t;
    RunResult r = run_install(t, {"--version"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(expected, r.out);

    // The first line names install whatever the invocation name.
    RunOptions options;
    options.argv0 = "/elsewhere/put-files";
    // The prefix --ver would fit both --verbose and --version, so --vers is the shortest that
    // picks one. The unknown --bogus after it must not matter: status 0 is expected because the
    // version option takes effect before later arguments are judged.
    r = run_install(t, {"--vers", "--bogus"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(expected, r.out);
}
