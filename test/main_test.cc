// Command-line tests of start-up and exit: standard output that cannot be
// written or is closed, and the invocation name in diagnostics.
#include "test/cli_testing.h"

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
