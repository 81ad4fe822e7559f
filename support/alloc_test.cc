// Tests of the allocate-or-die family.
#include "support/alloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

TEST(ArrayAllocOrDie, OverflowingCountIsExhaustion)
{
    EXPECT_EXIT(array_alloc_or_die(SIZE_MAX, 2), testing::ExitedWithCode(1),
                ": memory exhausted\n$");
    EXPECT_EXIT(array_realloc_or_die(nullptr, SIZE_MAX / 3 + 1, 3),
                testing::ExitedWithCode(1), ": memory exhausted\n$");
}

TEST(AllocOrDie, ImpossibleSizeIsExhaustion)
{
    EXPECT_EXIT(alloc_or_die(SIZE_MAX - 16), testing::ExitedWithCode(1),
                ": memory exhausted\n$");
}

TEST(AllocOrDie, ZeroSizeNeverEndsTheProcess)
{
    free(alloc_or_die(0));
    free(array_alloc_or_die(0, 8));
    void *block = alloc_or_die(16);
    block = realloc_or_die(block, 0);  // frees; may be null
    free(block);
}

TEST(ArrayReallocOrDie, DoublingKeepsContents)
{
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
    const char text[] = "a\0b";
    char *copy = static_cast<char *>(memdup_or_die(text, sizeof text));
    EXPECT_EQ(0, memcmp(text, copy, sizeof text));
    free(copy);
}
