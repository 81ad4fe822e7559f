// Tests of the shared test helpers where a fault would hide others' faults.
#include "testing/testing.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// A descriptor far above the first few, which a fixed range of closes
// would miss: the child sees it only when asked to keep it.
TEST(RunProgram, InheritsOnlyTheDescriptorsAsked)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(900, dup2(fd, 900));
    close(fd);
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        RunOptions options;
        if (keep)
            options.inherit = {900};
        RunResult r =
            run_program("/bin/readlink", {"/proc/self/fd/900"}, options);
        EXPECT_EQ(keep ? "/dev/null\n" : "", r.out) << r.err;
    }
    close(900);
}

// A limit that did not reach the child would let the low-limit tests pass
// on the caller's limit.
TEST(RunProgram, SetsTheDescriptorLimit)
{
    RunOptions options;
    options.max_open_files = 12;
    RunResult r = run_program("/bin/cat", {"/proc/self/limits"}, options);
    size_t at = r.out.find("Max open files");
    ASSERT_NE(std::string::npos, at) << r.out << r.err;
    unsigned long soft = 0, hard = 0;
    ASSERT_EQ(
        2, sscanf(r.out.c_str() + at, "Max open files %lu %lu", &soft, &hard));
    EXPECT_EQ(12u, soft);
    EXPECT_EQ(12u, hard);
}

TEST(CaptureOutput, NamesTheProgramAndRestoresBothStreams)
{
    Captured c = capture_output([] {
        fputs("to out\n", stdout);
        error(0, 0, "to err");
        return true;
    });
    EXPECT_TRUE(c.ok);
    EXPECT_EQ("to out\n", c.out);
    EXPECT_EQ("prog: to err\n", c.err);
    EXPECT_STRNE("prog", program_invocation_name);
}

// Death tests match standard error with POSIX extended expressions.
static bool matches(const std::string &pattern, const std::string &text)
{
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

TEST(Exactly, MatchesOnlyTheTextItself)
{
    const std::string text = "a.b (c) [d] x*y+z? {1} ^$|\\";
    const std::string pattern = exactly(text);
    EXPECT_TRUE(matches(pattern, text));
    for (const std::string &other :
         {std::string("aXb (c) [d] x*y+z? {1} ^$|\\"), "<" + text,
          text + ">"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(matches(pattern, other));
    }
}
