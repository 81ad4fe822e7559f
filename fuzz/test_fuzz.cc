// Fuzzes the expression evaluator in process: the words are the input cut
// at NUL bytes, and a syntax error jumps back here instead of exiting. The
// link wraps exit and close_stdout (by its mangled name), so that the
// evaluator's own exit path is the one fuzzed.
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "test/grammar.h"

static jmp_buf back_to_fuzzer;
static int left_status;
static bool evaluating = false;

extern "C" {
[[noreturn]] void __real_exit(int status);
void __real__Z12close_stdoutv();

// Outside an evaluation (the fuzzer's own exit) the process really ends.
[[noreturn]] void __wrap_exit(int status)
{
    if (!evaluating)
        __real_exit(status);
    evaluating = false;
    left_status = status;
    longjmp(back_to_fuzzer, 1);
}

// Standard output must stay open for the next input.
void __wrap__Z12close_stdoutv()
{
    if (!evaluating)
        __real__Z12close_stdoutv();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = split_words(data, size);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("test"));
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;

    StderrCapture capture;
    volatile int status;
    if (setjmp(back_to_fuzzer) == 0) {
        evaluating = true;
        status = evaluate_words(argc, argv.data());
        evaluating = false;
    } else {
        status = left_status;
    }
    std::string err = capture.finish();

    FUZZ_CHECK(status == 0 || status == 1 || status == 2);
    if (status != 2) {
        FUZZ_CHECK(err.empty());
        return 0;
    }
    // One whole line naming the program.
    FUZZ_CHECK(err.compare(0, 6, "test: ") == 0);
    FUZZ_CHECK(err.size() > 6 && err.back() == '\n');
    FUZZ_CHECK(err.find('\n') == err.size() - 1);
    return 0;
}
