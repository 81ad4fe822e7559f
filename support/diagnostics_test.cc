// Tests of the closing of standard output at exit: every way it may end.
#include "support/diagnostics.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
