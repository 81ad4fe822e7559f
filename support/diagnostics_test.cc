// Tests of the diagnostics: the barrier before each message, and the
// closing of standard output at exit, every way it may end.
#include "support/diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/quote.h"
#include "testing/testing.h"

// What descriptor 1 is when the child starts writing.
enum class Stdout { CLOSED, FULL, READ_ONLY };

// In the death-test child: points descriptor 1 at TARGET, writes TEXT (if
// any, flushing it when FLUSH) and runs close_stdout; exits 0 if it returns.
static void run_close_stdout(Stdout target, const char *text, bool flush)
{
    exit_failure = 3; // the status must come from exit_failure
    fflush(stdout);
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ); // buffered as a pipe would be
    close(1);
    if (target == Stdout::FULL)
        open("/dev/full", O_WRONLY);
    if (target == Stdout::READ_ONLY)
        open("/dev/null", O_RDONLY);
    if (text != nullptr)
        fputs(text, stdout);
    if (flush)
        fflush(stdout);
    close_stdout();
    _exit(0);
}

TEST(CloseStdoutDeathTest, EveryOutcome)
{
    struct Case {
        const char *what;
        Stdout target;
        const char *text;
        bool flush;
        int status;
        const char *err;
    };
    static constexpr Case cases[] = {
        {"closed, nothing written", Stdout::CLOSED, nullptr, false, 0, "^$"},
        {"closed, output buffered", Stdout::CLOSED, "x", false, 3,
         "^[^\n]*: write error: Bad file descriptor\n$"},
        {"closed, a failed flush", Stdout::CLOSED, "x", true, 3,
         "^[^\n]*: write error: Bad file descriptor\n$"},
        {"full device, output buffered", Stdout::FULL, "x", false, 3,
         "^[^\n]*: write error: No space left on device\n$"},
        {"full device, nothing written", Stdout::FULL, nullptr, false, 0, "^$"},
        // The close itself succeeds: only the earlier failure is reported,
        // with no system text.
        {"read-only, a failed flush", Stdout::READ_ONLY, "x", true, 3,
         "^[^\n]*: write error\n$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(run_close_stdout(c.target, c.text, c.flush),
                    testing::ExitedWithCode(c.status), c.err);
    }
}

// What the barrier of the tests below saw and printed.
static int barrier_runs;

static void printing_barrier()
{
    barrier_runs++;
    // The barrier's own message quotes a name of its own in the slots the
    // message waiting for it used, and must not run the barrier again.
    diagnose(0, 0, "earlier %s", quote_name("first"));
}

TEST(Diagnose, RunsTheBarrierFirstAndKeepsTheQuotedNames)
{
    barrier_runs = 0;
    set_message_barrier(printing_barrier);
    Captured c = capture_output([] {
        diagnose(0, ENOENT, "later %s and %s", quote_name_n(0, "a"),
                 quote_name_n(1, "b"));
        report_line("line %s\n", quote_name("c"));
        return true;
    });
    set_message_barrier(nullptr);
    EXPECT_EQ(2, barrier_runs);
    EXPECT_EQ("prog: earlier `first'\n"
              "prog: later `a' and `b': No such file or directory\n"
              "prog: earlier `first'\n",
              c.err);
    EXPECT_EQ("line `c'\n", c.out);
}
