// Fuzzes argument matching against a model: the first word of the input is
// the argument, the others the accepted words, and each word's last byte
// picks its value so that synonyms occur.
#include <string.h>

#include "backup/argmatch.h"
#include "fuzz/fuzz_support.h"
#include "support/quote.h"

// Holds match_argument to the index that model_match works out, then runs match_argument_or_die on
// the same input and checks its result and what it writes to stderr. The second call is given
// count_die, which returns instead of ending the process, so a failed match can still be examined:
// one diagnostic line, then exactly the text of model_list.
static int die_calls;

static void count_die() noexcept
{
    die_calls++;
}

// Returns the index of an exact match at once, even after an ambiguity was seen; else the first
// word ARG is a prefix of, -1 for none, or -2 when such words differ in value. For "a", the words
// "ab" and "ae" (98 % 3 and 101 % 3, both 2) give 0, while "ab" and "ac" (2 and 0) give -2.
static ptrdiff_t model_match(const std::string &arg,
                             const std::vector<std::string> &words,
                             const std::vector<int> &values)
{
    ptrdiff_t candidate = -1;
    bool ambiguous = false;
    for (size_t i = 0; i < words.size(); i++) {
        if (words[i].compare(0, arg.size(), arg) != 0)
            continue;
        if (words[i] == arg)
            return i;
        if (candidate < 0)
            candidate = i;
        else if (values[i] != values[candidate])
            ambiguous = true;
    }
    return ambiguous ? -2 : candidate;
}

static std::string model_list(const std::vector<std::string> &words,
                              const std::vector<int> &values)
{
    std::string text = "Valid arguments are:";
    int line_value = 0;
    for (size_t i = 0; i < words.size(); i++) {
        // Only neighbours with equal values share a line; the first word needs its own test, as
        // its value may equal the initial 0.
        bool new_line = i == 0 || values[i] != line_value;
        line_value = values[i];
        // The words are quoted as in every message; quoting itself has its
        // own fuzzer.
        text += (new_line ? "\n  - " : ", ") +
                std::string(quote_name(words[i].c_str()));
    }
    return text + "\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = split_words(data, size);
    std::string arg = words[0];
    words.erase(words.begin());
    std::vector<const char *> list;
    std::vector<int> values;
    for (const std::string &w : words) {
        // These pointers stay valid only while words is left unchanged.
        list.push_back(w.c_str());
        // The cast keeps bytes above 127 from giving a negative remainder.
        values.push_back(w.empty() ? 0
                                   : static_cast<unsigned char>(w.back()) % 3);
    }
    list.push_back(nullptr);

    ptrdiff_t want = model_match(arg, words, values);
    FUZZ_CHECK(match_argument(arg.c_str(), list.data(), values.data(),
                              sizeof(int)) == want);

    // The counter outlives one input, so it starts afresh here.
    die_calls = 0;
    StderrCapture capture;
    ptrdiff_t got =
        match_argument_or_die("context", arg.c_str(), list.data(),
                              values.data(), sizeof(int), count_die);
    std::string err = capture.finish();
    if (want >= 0) {
        FUZZ_CHECK(got == want && err.empty() && die_calls == 0);
        return 0;
    }
    // Both kinds of failure, -1 and -2 in the model, come back as -1; only the message tells them
    // apart.
    FUZZ_CHECK(got == -1 && die_calls == 1);
    // One diagnostic line, then the list.
    size_t end = err.find('\n');
    FUZZ_CHECK(end != err.npos);
    std::string line = err.substr(0, end);
    FUZZ_CHECK(line.find(want == -1 ? "invalid argument "
                                    : "ambiguous argument ") != line.npos);
    FUZZ_CHECK(err.substr(end + 1) == model_list(words, values));
    return 0;
}
