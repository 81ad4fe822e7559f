// Test-only helpers that run the built test program on word lists.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

// Names a word list in a trace: words between commas, "(empty)" for "".
inline std::string describe_words(const std::vector<std::string> &words)
{
    std::string text = "words:";
    for (const std::string &w : words)
        text += " " + (w.empty() ? std::string("(empty)") : w) + ",";
    return text;
}

// A command line, the status it must end with and its whole standard error.
struct CommandCase {
    std::vector<std::string> words;
    int status;
    std::string err;
};

// Runs every case with OPTIONS; nothing may ever reach standard output.
inline void expect_commands(const std::vector<CommandCase> &cases,
                            const RunOptions &options = {})
{
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(describe_words(c.words));
        RunResult r = run_test(c.words, options);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
    }
}
