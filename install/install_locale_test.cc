// Tests of install's locale, set up on first need: a run that prints
// nothing stays in the C locale, and every message, the C library's
// option messages and the -v lines too, comes out as it would with the
// locale set up at start.
#include "install/install.h"

#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/diagnostics.h"
#include "testing/testing.h"

struct LocaleRun {
    int status;
    std::string out, err;
    std::string locale_after; // LC_ALL as a run that returns leaves it
};

// Runs install_main with ARGS in DIR in a child process, with the build's
// catalogs, LC_ALL set to LOCALE and LANGUAGE to LANGUAGE; with EAGER the
// locale is set up before install_main starts, as it used to be.
static LocaleRun run_in_child(const TempDir &dir,
                              const std::vector<std::string> &args,
                              const char *locale, const char *language,
                              bool eager)
{
    const std::string out = dir / "out", err = dir / "err",
                      after = dir / "after";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0)
            _exit(125);
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 ||
            dup2(err_fd, 2) < 0)
            _exit(125);
        setenv("LC_ALL", locale, 1);
        setenv("LANGUAGE", language, 1);
        catalog_directory = CATALOG_DIR;
        std::vector<std::string> words = {"install"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (eager)
            start_program(argv[0]);
        int status = install_main(static_cast<int>(words.size()), argv.data());
        FILE *f = fopen(after.c_str(), "w");
        if (f == nullptr)
            _exit(125);
        fputs(setlocale(LC_ALL, nullptr), f);
        fclose(f);
        exit(status);
    }
    LocaleRun r = {-1, "", "", ""};
    int wstatus;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = read_file(out);
    r.err = read_file(err);
    r.locale_after = exists(after) ? read_file(after) : "(exited)";
    unlink(after.c_str());
    return r;
}

TEST(InstallLocale, SilentRunsLoadNoLocale)
{
    TempDir dir;
    write_file(dir / "src", "S");
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "644", "src", "dest"},
        {"-C", "-m", "644", "src", "dest"},
        {"-d", "a/b"},
        {"-b", "src", "dest"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        LocaleRun r = run_in_child(dir, args, "C.UTF-8", "de", false);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ("C", r.locale_after);
    }
}

// Every kind of message, in German: what the lazy set-up prints is what
// the set-up at start prints, and not what the C locale prints.
TEST(InstallLocale, MessagesComeOutTranslated)
{
    TempDir dir;
    write_file(dir / "src", "S");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *german; // a part of our own catalog's text, or ""
    };
    const Case cases[] = {
        {"unknown short option", {"-Z", "src", "dest"}, "gibt weitere"},
        {"unknown long option", {"--bogus", "src", "dest"}, "gibt weitere"},
        {"option without its argument", {"src", "dest", "-m"}, "gibt weitere"},
        {"bad mode", {"-m", "bogus", "src", "dest"}, "ungültiger Modus"},
        {"no operand", {}, "Dateioperand fehlt"},
        {"bad backup word", {"--backup=bogus", "src", "dest"}, "Sicherungsart"},
        {"missing source", {"missing", "dest"}, "kann nicht ermittelt"},
        {"-v line with a backup", {"-v", "-b", "src", "dest"}, "(Sicherung: "},
        {"help", {"--help"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "dest", "old");
        LocaleRun lazy = run_in_child(dir, c.args, "C.UTF-8", "de", false);
        write_file(dir / "dest", "old");
        LocaleRun eager = run_in_child(dir, c.args, "C.UTF-8", "de", true);
        write_file(dir / "dest", "old");
        LocaleRun plain = run_in_child(dir, c.args, "C", "de", true);
        EXPECT_EQ(eager.status, lazy.status);
        EXPECT_EQ(eager.out, lazy.out);
        EXPECT_EQ(eager.err, lazy.err);
        EXPECT_NE(plain.out + plain.err, lazy.out + lazy.err);
        EXPECT_NE(std::string::npos, (lazy.out + lazy.err).find(c.german))
            << lazy.out << lazy.err;
    }
}
