// Tests of the version text.
#include "install/version.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "config.h"

template <typename... Authors>
static std::string version_text(Authors... authors)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    print_version_text(stream, "prog", "Pack", "9.8", authors...,
                       static_cast<const char *>(nullptr));
    // Closing flushes the stream and settles text and size, so both are read only afterwards; the
    // buffer then belongs to the caller.
    fclose(stream);
    std::string result(text, size);
    free(text);
    return result;
}

static const std::string head =
    "prog (Pack) 9.8\n"
    "Copyright (C) " +
    std::to_string(COPYRIGHT_YEAR) +
    " the Ombrel dastrel developers.\n"
    "This is free software under the MIT licence: you may use, copy, modify\n"
    "and pass it on, provided that the copyright notice and this permission\n"
    "notice are kept. There is NO WARRANTY, to the extent permitted by law.\n"
    "\n";

TEST(VersionText, AuthorLines)
{
    EXPECT_EQ(head + "Written by A.\n", version_text("A"));
    EXPECT_EQ(head + "Written by A and B.\n", version_text("A", "B"));
    EXPECT_EQ(head + "Written by A, B, and C.\n", version_text("A", "B", "C"));
    EXPECT_EQ(head + "Written by A, B, C,\nD, E, F, G,\nand H.\n",
              version_text("A", "B", "C", "D", "E", "F", "G", "H"));
    EXPECT_EQ(head + "Written by A, B, C,\nD, E, F, G,\nH, and I.\n",
              version_text("A", "B", "C", "D", "E", "F", "G", "H", "I"));
    // Ten and twelve authors must give the same text: past nine, the last format is chosen and J,
    // K and L are counted but not printed.
    const std::string others =
        head + "Written by A, B, C,\nD, E, F, G,\nH, I, and others.\n";
    EXPECT_EQ(others,
              version_text("A", "B", "C", "D", "E", "F", "G", "H", "I", "J"));
    EXPECT_EQ(others, version_text("A", "B", "C", "D", "E", "F", "G", "H", "I",
                                   "J", "K", "L"));
}

TEST(VersionText, CopyrightFormatTakesSignThenYear)
{
    char line[200];
    snprintf(line, sizeof line, version_etc_copyright, "(c)", 1999);
    EXPECT_STREQ("Copyright (c) 1999 the Ombrel dastrel developers.", line);
}
