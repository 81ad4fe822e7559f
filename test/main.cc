// Entry point of test: evaluates its arguments as one expression and answers
// through the exit status.
#include "support/diagnostics.h"
#include "test/grammar.h"

int main(int argc, char **argv)
{
    // Most runs print nothing; they need no locale.
    start_program_without_locale(argv[0]);
    // Before anything can fail: the library's own fatal errors must not look
    // like a false expression.
    exit_failure = 2;
    int status = evaluate_words(argc, argv);
    // Called here and before the exit of syntax_error rather than through
    // atexit, whose registration alone costs about 1,900 instructions a run.
    close_stdout();
    return status;
}
