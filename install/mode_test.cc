// Tests of compiling and applying mode expressions.
#include "install/mode.h"

#include <stdlib.h>

#include <gtest/gtest.h>

// Checks the mode compiler and its application through tables of expressions and results, then
// looks at the compiled records themselves. The first table starts from mode 0 with no umask and
// includes the rejected texts; the second supplies old modes and umasks. Results are compared as
// plain numbers, and -1 can stand for a rejected text because a real result lies between 0 and
// 07777.
static constexpr int invalid = -1;

// The mode TEXT gives from mode 0 with umask 0, or invalid.
static int install_mode_of(const char *text)
{
    ModeChange *changes = compile_mode_change(text);
    if (changes == nullptr)
        return invalid;
    int mode = static_cast<int>(apply_mode_change(0, changes, 0));
    free(changes);
    return mode;
}

TEST(ModeExpression, FromNothing)
{
    struct Case {
        const char *text;
        int mode;
    };
    // Clauses build on each other. "ug=rw,o=g-w" goes 0660, 0666, 0664: o copies the group's rw,
    // then loses w. "u=go" is invalid because one copy letter ends the operation and 'o' is
    // neither an operator nor a comma.
    static constexpr Case cases[] = {
        {"755", 0755},
        {"0755", 0755},
        {"00755", 0755},
        {"0", 0},
        {"07777", 07777},
        {"10000", invalid},
        {"8", invalid},
        {"758", invalid},
        {"75a", invalid},
        {"u=rwx,go=rX", 0755},
        {"a=rX", 0444},
        {"u+s", 04000},
        {"o+s", 0},
        {"+t", 01000},
        {"=rw", 0666},
        {"u=rw,g=u", 0660},
        {"u=rwx,o=u", 0707},
        {"ug=rw,o=g-w", 0664},
        {"g=u+w", 020},
        {"u=rwx,g=u+w-x", 0760},
        {"a=rwx,u-w+s", 04577},
        {"uuu=r", 0400},
        {"=", 0},
        {"+", 0},
        {"a=", 0},
        {"a+rwx,a-rwx", 0},
        {"u=rwx,g=o", 0700},
        {"a+xXs", 06111},
        {"u+x,", invalid},
        {",u+x", invalid},
        {"", invalid},
        {"u", invalid},
        {"u+xg", invalid},
        {"u=go", invalid},
        {"u+r,,g+r", invalid},
        {"u+q", invalid},
        {"x", invalid},
        {"u+r g+r", invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.text + "\"");
        EXPECT_EQ(c.mode, install_mode_of(c.text));
    }
}

TEST(ModeExpression, AppliedToAnExistingMode)
{
    struct Case {
        const char *text;
        uint32_t old_mode, umask_value, mode;
    };
    // The umask limits only changes without who letters: on 0444 with umask 022, "+w" adds 0222 &
    // ~022 = 0200, while "a+w" adds all of 0222. "a+X" adds execute to 0744, where the owner has
    // it, but not to 0644.
    static constexpr Case cases[] = {
        {"+x", 0644, 022, 0755},
        {"=r", 0644, 022, 0444},
        {"=", 0755, 0, 0},
        {"u=", 04755, 0, 055},
        {"go-w", 0777, 0, 0755},
        {"+w", 0444, 022, 0644},
        {"a+w", 0444, 022, 0666},
        {"a+X", 0644, 0, 0644},
        {"a+X", 0744, 0, 0755},
        {"o=u", 0750, 0, 0757},
        {"g=o", 0157, 0, 0177},
        {"u-s", 04755, 0, 0755},
        {"-t", 01777, 0, 0777},
        // Bits above the permissions are dropped.
        {"u+s", 0100644, 0, 04644},
        {"644", 0100777, 077, 0644},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.text + "\" on " +
                     std::to_string(c.old_mode));
        ModeChange *changes = compile_mode_change(c.text);
        // A fatal check, since a null list would be dereferenced by the call below.
        ASSERT_NE(nullptr, changes);
        EXPECT_EQ(c.mode,
                  apply_mode_change(c.old_mode, changes, c.umask_value));
        free(changes);
    }
}

static void expect_change(const ModeChange &change, char operator_char,
                          uint8_t kind, uint32_t who_mask, uint32_t bits)
{
    EXPECT_EQ(operator_char, change.operator_char);
    EXPECT_EQ(kind, change.change_kind);
    EXPECT_EQ(who_mask, change.who_mask);
    EXPECT_EQ(bits, change.perm_bits);
}

TEST(ModeExpression, CompiledRecords)
{
    // Later operations of one clause keep its who letters; the copy letter
    // makes its own kind of change.
    ModeChange *changes = compile_mode_change("g=u+wX,o-s");
    ASSERT_NE(nullptr, changes);
    // For a copy, perm_bits hold the class read from (0700 for u), and who_mask the class written
    // to.
    expect_change(changes[0], '=', change_copy_class, 02070, 0700);
    expect_change(changes[1], '+', change_conditional_x, 02070, 0222);
    // The bits are stored before masking: 06000 shares nothing with 01007, so applying this record
    // would change no bits.
    expect_change(changes[2], '-', change_plain, 01007, 06000);
    EXPECT_EQ(change_end, changes[3].change_kind);
    free(changes);

    changes = compile_mode_change("0644");
    ASSERT_NE(nullptr, changes);
    // An octal text becomes a single '=' over all 12 bits, followed by the end record.
    expect_change(changes[0], '=', change_plain, 07777, 0644);
    EXPECT_EQ(change_end, changes[1].change_kind);
    free(changes);
}
