// Tests of the allocate-or-die family.
#include "support/alloc.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

// Checks that overflowing or impossible requests exit with status 1 and the exhaustion message,
// each in a child process, that zero sizes return normally, and that resizing and copying keep
// every byte.
TEST(ArrayAllocOrDie, OverflowingCountIsExhaustion)
{
    EXPECT_EXIT(array_alloc_or_die(SIZE_MAX, 2), testing::ExitedWithCode(1),
                ": memory exhausted\n$");
    // The smallest count refused for 3-byte elements: the product would wrap round to 2, a request
    // realloc could easily meet.
    EXPECT_EXIT(array_realloc_or_die(nullptr, SIZE_MAX / 3 + 1, 3),
                testing::ExitedWithCode(1), ": memory exhausted\n$");
}

TEST(AllocOrDie, ImpossibleSizeIsExhaustion)
{
    EXPECT_EXIT(alloc_or_die(SIZE_MAX - 16), testing::ExitedWithCode(1),
                ": memory exhausted\n$");
}

// The C library may answer a size of 0 with null (realloc to 0 does here),
// which must not be taken for exhaustion.
TEST(AllocOrDie, ZeroSizeNeverEndsTheProcess)
{
    EXPECT_EXIT(
        {
            free(alloc_or_die(0));
            free(array_alloc_or_die(0, 8));
            free(realloc_or_die(alloc_or_die(16), 0));
            free(array_realloc_or_die(alloc_or_die(16), 0, 8));
            free(memdup_or_die("", 0));
            fputs("returned", stderr);
            exit(0);
        },
        testing::ExitedWithCode(0), "^returned$");
}

TEST(ArrayReallocOrDie, DoublingKeepsContents)
{
    // Four bytes hold "abc" and its terminator; count 2 of size 4 then asks for 8.
    char *block = static_cast<char *>(alloc_or_die(4));
    memcpy(block, "abc", 4);
    block = static_cast<char *>(array_realloc_or_die(block, 2, 4));
    EXPECT_STREQ("abc", block);
    free(block);
}

TEST(StrdupOrDie, CopiesTerminator)
{
    char *empty = strdup_or_die("");
    EXPECT_EQ('\0', empty[0]);
    free(empty);
    // The array is 4 bytes with a null in the middle, so memcmp is needed to see past it.
    const char text[] = "a\0b";
    char *copy = static_cast<char *>(memdup_or_die(text, sizeof text));
    EXPECT_EQ(0, memcmp(text, copy, sizeof text));
    free(copy);
}
