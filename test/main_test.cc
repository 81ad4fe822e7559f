// Command-line tests of start-up and exit: standard output that cannot be
// written or is closed, the invocation name in diagnostics, and the locale.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "testing/test_cli.h"

TEST(StartUp, StandardOutputToAFullDevice)
{
    RunOptions options;
    options.out = StdoutTo::DEV_FULL;
    // Nothing is written, so there is nothing to fail at exit.
    expect_commands({{{"x"}, 0, ""}, {{""}, 1, ""}}, options);
}

TEST(StartUp, StandardOutputClosed)
{
    RunOptions options;
    options.out = StdoutTo::CLOSED;
    expect_commands({{{"x"}, 0, ""},
                     {{""}, 1, ""},
                     {{}, 1, ""},
                     {{"a", "b"}, 2, "test: missing argument after `b'\n"}},
                    options);
}

TEST(StartUp, DiagnosticNamesTheProgramAsInvoked)
{
    for (std::string argv0 :
         {std::string(BIN_DIR "/test"), std::string("./some dir/t")}) {
        SCOPED_TRACE(argv0);
        RunOptions options;
        options.argv0 = argv0;
        RunResult r = run_test({"1", "-eq", "x"}, options);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(argv0 + ": invalid integer `x'\n", r.err);
    }
}

// Quoting follows the locale taken from the environment at start-up.
TEST(StartUp, LocaleComesFromTheEnvironment)
{
    struct Case {
        const char *locale, *err;
    };
    static constexpr Case cases[] = {
        {"LC_ALL=C.UTF-8", "test: invalid integer `caf\xc3\xa9'\n"},
        {"LC_ALL=C", "test: invalid integer `caf\\303\\251'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        RunOptions options;
        options.env = {c.locale};
        RunResult r = run_test({"caf\xc3\xa9", "-eq", "1"}, options);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(c.err, r.err);
    }
}

// Builds DIR/blank160: a single-byte locale in which byte 160 is a blank, as
// no installed locale has it. False when localedef is not to be had.
static bool make_blank_locale(const TempDir &dir)
{
    std::string charmap = "<escape_char> /\n<code_set_name> BLANK160\n"
                          "<mb_cur_min> 1\n<mb_cur_max> 1\nCHARMAP\n";
    char line[32];
    for (int b = 0; b < 256; b++) {
        snprintf(line, sizeof line, "<U%04X> /x%02x\n", b, b);
        charmap += line;
    }
    write_file(dir / "charmap", charmap + "END CHARMAP\n");
    std::string source = "LC_CTYPE\nspace <U0009>;<U000A>;<U000B>;<U000C>;"
                         "<U000D>;<U0020>;<U00A0>\n"
                         "blank <U0009>;<U0020>;<U00A0>\nEND LC_CTYPE\n";
    for (const char *category :
         {"COLLATE", "MONETARY", "NUMERIC", "TIME", "MESSAGES"})
        source += std::string("LC_") + category + "\ncopy \"POSIX\"\nEND LC_" +
                  category + "\n";
    write_file(dir / "source", source);
    std::string command = "localedef -c -f '" + dir / "charmap" + "' -i '" +
                          dir / "source" + "' '" + dir / "blank160" +
                          "' >/dev/null 2>&1";
    int status = system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) <= 1 &&
           exists(dir / "blank160/LC_CTYPE");
}

// The locale is loaded before a byte above ASCII is judged a blank, so
// integers follow the user's blank rule though nothing is printed.
TEST(StartUp, IntegerBlanksFollowTheLocale)
{
    TempDir dir;
    if (!make_blank_locale(dir))
        GTEST_SKIP() << "localedef could not build a test locale";
    RunOptions blank160;
    blank160.env = {"LOCPATH=" + dir.path, "LC_ALL=blank160"};
    expect_commands(
        {{{"1\xa0", "-eq", "1"}, 0, ""},
         {{"\xa0\xa0-7", "-lt", " 1\xa0"}, 0, ""},
         {{"1\xa0x", "-eq", "1"}, 2, "test: invalid integer `1\\240x'\n"}},
        blank160);
    RunOptions c;
    c.env = {"LC_ALL=C"};
    expect_commands(
        {{{"1\xa0", "-eq", "1"}, 2, "test: invalid integer `1\\240'\n"}}, c);
}
