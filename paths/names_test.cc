// Tests of the file-name helpers on names that stress slashes.
#include "paths/names.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

// The expected strings follow from where the last component starts: for "/a/b//" it starts at
// index 3, so the last part is "b//", the directory drops the slash before it and gives "/a", and
// trimming cuts after "b".
TEST(FileNames, SplitAndTrim)
{
    struct Case {
        const char *name, *last, *dir, *trimmed;
        bool removed;
    };
    static constexpr Case cases[] = {
        {"", "", ".", "", false},
        {"/", "/", "/", "/", false},
        {"///", "/", "/", "///", false},
        {"a", "a", ".", "a", false},
        {"a//", "a//", ".", "a", true},
        {"/a", "a", "/", "/a", false},
        {"//a", "a", "/", "//a", false},
        {"/a/", "a/", "/", "/a", true},
        {"a//b", "b", "a", "a//b", false},
        {"/a/b//", "b//", "/a", "/a/b", true},
        {"//a//b", "b", "//a", "//a//b", false},
        {"./", "./", ".", ".", true},
    };
    for (const Case &c : cases) {
        // A failed EXPECT lets the loop go on, so the trace tells which row it came from.
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        const char *last = last_component(c.name);
        EXPECT_STREQ(c.last, last);
        // A pointer into the name, and for "///" its final slash.
        EXPECT_EQ(c.name + strlen(c.name) - strlen(c.last), last);

        char *dir = dir_name_of(c.name);
        EXPECT_STREQ(c.dir, dir);
        free(dir);

        // Trimming writes a null into the name, which a string literal must not receive. The copy
        // keeps its old size afterwards, so the result is compared through c_str(), which stops at
        // that null.
        std::string copy = c.name;
        EXPECT_EQ(c.removed, trim_trailing_slashes(copy.data()));
        EXPECT_STREQ(c.trimmed, copy.c_str());
    }
}

TEST(FileNames, BaseLength)
{
    struct Case {
        const char *base;
        size_t length;
    };
    // Counting down stops at 1, so "///" keeps one slash, while "" starts at 0 and stays there.
    static constexpr Case cases[] = {
        {"a//", 1}, {"/", 1}, {"///", 1}, {"..", 2}, {"", 0}, {"ab/", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("base \"") + c.base + "\"");
        EXPECT_EQ(c.length, base_length(c.base));
    }
}

TEST(FileNames, DirLengthKeepsInnerSlashes)
{
    struct Case {
        const char *name;
        size_t length;
    };
    // In "a//b//c" the last component starts at 6; dropping the two slashes before it leaves 4,
    // with the inner pair still counted.
    static constexpr Case cases[] = {
        {"a//b//c", 4}, {"//a//b", 3}, {"///", 1}, {"a", 0}, {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        EXPECT_EQ(c.length, dir_length(c.name));
    }
}

TEST(FileNames, Concat)
{
    struct Case {
        const char *dir, *file, *joined;
    };
    // "//" keeps both slashes: its last component is the final one, at offset 1 with length 1, so
    // two bytes are copied and no separator is added.
    static constexpr Case cases[] = {
        {"a", "b", "a/b"},  {"a//", "/b", "a/b"},  {"/", "b", "/b"},
        {"//", "b", "//b"}, {"/a//", "b", "/a/b"}, {".", "b", "./b"},
        {"", "/b", "b"},    {"a", "", "a/"},       {"a/b", "//c/", "a/b/c/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("dir \"") + c.dir + "\" file \"" + c.file +
                     "\"");
        char *joined = concat_file_name(c.dir, c.file);
        EXPECT_STREQ(c.joined, joined);
        free(joined);
    }
}

// Joining from a prefix made once gives what concat_file_name gives, and
// the last component last_component finds in it.
TEST(FileNames, JoinLastComponent)
{
    static constexpr const char *dirs[] = {"a", "a//", "/", "//", "", "."};
    // "/" and "//" reach the join as "/", which is stripped to nothing, so the last component must
    // then be found in the prefix.
    static constexpr const char *operands[] = {"b", "x/b", "b//",  "/",
                                               "",  "//",  "x//b/"};
    for (const char *dir : dirs) {
        char *prefix = concat_file_name(dir, "");
        for (const char *operand : operands) {
            SCOPED_TRACE(std::string("dir \"") + dir + "\" operand \"" +
                         operand + "\"");
            const char *base = last_component(operand);
            char *want = concat_file_name(dir, base);
            const char *last;
            char *joined =
                join_last_component(prefix, strlen(prefix), base, &last);
            EXPECT_STREQ(want, joined);
            // Compares addresses, not text: "a" joined with "/" gives "a/", whose last component
            // is its start, not the empty end.
            EXPECT_EQ(last_component(joined), last);
            free(joined);
            free(want);
        }
        free(prefix);
    }
}
