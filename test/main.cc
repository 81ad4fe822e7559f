// Entry point of test: evaluates its arguments as one expression and answers
// through the exit status.
#include <stdlib.h>

#include "support/diagnostics.h"
#include "test/grammar.h"

int main(int argc, char **argv)
{
    start_program(argv[0]);
    // Before anything can fail: the library's own fatal errors must not look
    // like a false expression.
    exit_failure = 2;
    atexit(close_stdout);
    exit(evaluate_words(argc, argv));
}
