// Tests of the locale set up on first need: a run that prints nothing stays
// in the C locale, and every diagnostic comes out as it would with the
// locale set up at start, in the C locale, C.UTF-8 and with a catalog.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/diagnostics.h"
#include "test/grammar.h"
#include "testing/testing.h"

struct Outcome {
    int status;
    std::string err;
    std::string locale_after; // LC_ALL as left by the evaluation
};

// Evaluates WORDS in a child process with LC_ALL set to LOCALE and catalogs
// from CATALOGS (empty: the installed ones), starting as main does when
// LAZY, else with the locale set up at once.
static Outcome evaluate_in_child(const std::vector<std::string> &words,
                                 const char *locale,
                                 const std::string &catalogs, bool lazy)
{
    int err_pipe[2], locale_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(locale_pipe) != 0)
        throw std::runtime_error("pipe");
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(locale_pipe[0]);
        setenv("LC_ALL", locale, 1);
        if (!catalogs.empty())
            catalog_directory = catalogs.c_str();
        std::vector<std::string> texts = {"test"};
        texts.insert(texts.end(), words.begin(), words.end());
        std::vector<char *> argv;
        for (std::string &t : texts)
            argv.push_back(t.data());
        argv.push_back(nullptr);
        if (lazy)
            start_program_without_locale(argv[0]);
        else
            start_program(argv[0]);
        int status = evaluate_words(int(texts.size()), argv.data());
        const char *now = setlocale(LC_ALL, nullptr);
        if (write(locale_pipe[1], now, strlen(now)) < 0)
            _exit(125);
        _exit(status);
    }
    close(err_pipe[1]);
    close(locale_pipe[1]);
    Outcome o = {-1, "", ""};
    o.err = read_file("/dev/fd/" + std::to_string(err_pipe[0]));
    o.locale_after = read_file("/dev/fd/" + std::to_string(locale_pipe[0]));
    close(err_pipe[0]);
    close(locale_pipe[0]);
    int wstatus;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        o.status = WEXITSTATUS(wstatus);
    return o;
}

TEST(LocaleOnNeed, SilentRunsLoadNoLocale)
{
    const std::vector<std::vector<std::string>> cases = {
        {"x"},
        {"-f", "/"},
        {"1", "-lt", "2"},
        {" 7 ", "-eq", "7"},
        {"-z", "caf\xc3\xa9"},
        {"!", "-d", "/nonexistent"},
        {"-t", "99"},
    };
    for (const auto &words : cases) {
        SCOPED_TRACE(words[0]);
        Outcome o = evaluate_in_child(words, "C.UTF-8", "", true);
        EXPECT_TRUE(o.status == 0 || o.status == 1) << o.status;
        EXPECT_EQ("", o.err);
        // Exit status 2 (a syntax error) would have left nothing to read.
        EXPECT_EQ("C", o.locale_after);
    }
}

// Each diagnostic in three settings; the catalog translates the marks and
// two messages. The lazy start must match the eager one byte for byte.
TEST(LocaleOnNeed, DiagnosticsMatchAnEagerStart)
{
    TempDir dir;
    write_catalog(dir.path, "C.UTF-8",
                  {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                   {"%s: unary operator expected\n",
                    "%s : op\xc3\xa9rateur unaire attendu\n"},
                   {"'", "\xc2\xbb"},
                   {"`", "\xc2\xab"},
                   {"invalid integer %s\n", "entier invalide %s\n"}});
    struct Case {
        std::vector<std::string> words;
        const char *c, *utf8, *catalog;
    };
    const Case cases[] = {
        {{"1", "-eq", "caf\xc3\xa9"},
         "test: invalid integer `caf\\303\\251'\n",
         "test: invalid integer `caf\xc3\xa9'\n",
         "test: entier invalide \xc2\xab"
         "caf\xc3\xa9\xc2\xbb\n"},
        // A byte above ASCII meets the locale's blank rule before quoting.
        {{"1\xc2\xa0", "-eq", "1"},
         "test: invalid integer `1\\302\\240'\n",
         "test: invalid integer `1\xc2\xa0'\n",
         "test: entier invalide \xc2\xab"
         "1\xc2\xa0\xc2\xbb\n"},
        {{"-Q", "x"},
         "test: -Q: unary operator expected\n",
         "test: -Q: unary operator expected\n",
         "test: -Q : op\xc3\xa9rateur unaire attendu\n"},
        {{"x", "\xc3\xa9"},
         "test: missing argument after `\\303\\251'\n",
         "test: missing argument after `\xc3\xa9'\n",
         "test: missing argument after \xc2\xab\xc3\xa9\xc2\xbb\n"},
        {{"(", "x", "-a", "y", "z"},
         "test: ')' expected, found z\n",
         "test: ')' expected, found z\n",
         "test: ')' expected, found z\n"},
        {{"x", "-a", "y", "\xc3\xa9"},
         "test: extra argument `\\303\\251'\n",
         "test: extra argument `\xc3\xa9'\n",
         "test: extra argument \xc2\xab\xc3\xa9\xc2\xbb\n"},
    };
    for (const Case &c : cases) {
        for (int setting = 0; setting < 3; setting++) {
            const char *locale = setting == 0 ? "C" : "C.UTF-8";
            std::string catalogs = setting == 2 ? dir.path : "";
            const char *expected = setting == 0   ? c.c
                                   : setting == 1 ? c.utf8
                                                  : c.catalog;
            SCOPED_TRACE(c.words[0] + " in setting " + std::to_string(setting));
            Outcome lazy = evaluate_in_child(c.words, locale, catalogs, true);
            Outcome eager = evaluate_in_child(c.words, locale, catalogs, false);
            EXPECT_EQ(2, lazy.status);
            EXPECT_EQ(expected, lazy.err);
            EXPECT_EQ(eager.status, lazy.status);
            EXPECT_EQ(eager.err, lazy.err);
        }
    }
}
