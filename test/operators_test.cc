// Command-line tests of the string, integer, length and descriptor
// operators and their messages.
#include "test/operators.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "testing/test_cli.h"

// Both numbers are beyond 64 bits and differ only in the last digit, so a conversion that
// saturates would make them equal.
static const std::string digits23 = "12345678901234567890123";
static const std::string digits23_less = "12345678901234567890122";

// The final "-l" in a row such as "a = -l" has no word after it and is compared as a string. The
// "-o" rows are false for any operand, and only "!" turns that into success.
TEST(Operators, Strings)
{
    expect_commands({
        {{"a", "=", "a"}, 0, ""},
        {{"a", "=", "b"}, 1, ""},
        {{"a", "!=", "a"}, 1, ""},
        {{"a", "!=", "b"}, 0, ""},
        {{"", "=", ""}, 0, ""},
        {{"a", "=", "a "}, 1, ""},
        {{"a", "=", "-l"}, 1, ""},
        {{"-l", "=", "-l"}, 0, ""},
        {{"a", "<", "b"}, 2, "test: <: binary operator expected\n"},
        {{"-n", ""}, 1, ""},
        {{"-z", ""}, 0, ""},
        {{"-z", "x"}, 1, ""},
        {{"-o", "x"}, 1, ""},
        {{"-o", ""}, 1, ""},
        {{"!", "-o", "x"}, 0, ""},
    });
}

// Reading and comparing the numbers is the integer unit's; these rows show
// each operator on both sides of its boundary, that the operands are
// checked left first and in every clause, and how a bad one is reported.
TEST(Operators, Integers)
{
    // A leading zero does not mean octal: "010" is ten. In the row with two bad operands the
    // message names "abc", and in the last row the true left clause does not keep "x" from being
    // checked.
    expect_commands({
        {{"010", "-eq", "8"}, 1, ""},
        {{"010", "-eq", "10"}, 0, ""},
        {{"3", "-ne", "4"}, 0, ""},
        {{"3", "-ne", "3"}, 1, ""},
        {{"3", "-le", "3"}, 0, ""},
        {{"4", "-le", "3"}, 1, ""},
        {{"3", "-ge", "3"}, 0, ""},
        {{"2", "-ge", "3"}, 1, ""},
        {{"3", "-gt", "3"}, 1, ""},
        {{"4", "-gt", "3"}, 0, ""},
        {{"3", "-lt", "3"}, 1, ""},
        {{"2", "-lt", "3"}, 0, ""},
        {{digits23, "-gt", digits23_less}, 0, ""},
        {{"5\n", "-eq", "5"}, 2, "test: invalid integer `5\\n'\n"},
        {{"7x", "-eq", "7"}, 2, "test: invalid integer `7x'\n"},
        {{"1", "-eq", "1x"}, 2, "test: invalid integer `1x'\n"},
        {{"abc", "-eq", "1x"}, 2, "test: invalid integer `abc'\n"},
        {{" 1", "-gt", "0", "-o", "x", "-eq", "1"},
         2,
         "test: invalid integer `x'\n"},
    });
}

// Lengths are in bytes, so the two-byte UTF-8 letter counts as 2. "03" equals the length 3 as a
// number, though the strings "3" and "03" differ. A refused file operator reports its message
// whichever side carries the length.
TEST(Operators, LengthForm)
{
    expect_commands({
        {{"-l", "abc", "-eq", "3"}, 0, ""},
        {{"3", "-eq", "-l", "abc"}, 0, ""},
        {{"-l", "ab", "-lt", "-l", "abc"}, 0, ""},
        {{"-l", "", "-eq", "0"}, 0, ""},
        {{"-l", "\xc3\xa9", "-eq", "2"}, 0, ""},
        {{"-l", "abc", "-gt", "x"}, 2, "test: invalid integer `x'\n"},
        {{"-l", "x", "-nt", "y"}, 2, "test: -nt does not accept -l\n"},
        {{"x", "-ot", "-l", "y"}, 2, "test: -ot does not accept -l\n"},
        {{"-l", "x", "-ef", "-l", "y"}, 2, "test: -ef does not accept -l\n"},
        // With a length on either side, = and != compare numbers.
        {{"-l", "abc", "=", "3"}, 0, ""},
        {{"-l", "abc", "=", "03"}, 0, ""},
        {{"-l", "abc", "!=", "3"}, 1, ""},
        {{"3", "=", "-l", "abc"}, 0, ""},
        {{"-l", "ab", "=", "-l", "cd"}, 0, ""},
        {{"-l", "ab", "!=", "-l", "cde"}, 0, ""},
        {{"-l", "abc", "=", "abc"}, 2, "test: invalid integer `abc'\n"},
    });
}

// The rows for 0 and 1 rely on the child's standard descriptors not being terminals. The large
// numbers are valid integers, so they give status 1 rather than a syntax error. A lone "-t" is one
// non-empty word and therefore true.
TEST(Operators, TerminalOnANonTerminal)
{
    expect_commands({
        {{"-t", "0"}, 1, ""},
        {{"-t", "1"}, 1, ""},
        {{"-t", "99"}, 1, ""},
        {{"-t", "2147483648"}, 1, ""},
        {{"-t", "-1"}, 1, ""},
        {{"-t", "12345678901234567890"}, 1, ""},
        {{"-t", " 1 "}, 1, ""},
        {{"-t", "+1"}, 1, ""},
        {{"-t", "x"}, 2, "test: invalid integer `x'\n"},
        {{"-t", ""}, 2, "test: invalid integer `'\n"},
        {{"-t"}, 0, ""},
    });
}

// A terminal open on descriptor 100, which the child is told to inherit.
struct TerminalOnFd100 {
    // Each early return leaves ok false, which makes the test skip instead of fail.
    TerminalOnFd100()
    {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave side can be opened only after grantpt and unlockpt have succeeded on the
        // master.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return;
        // The copy on descriptor 100 keeps the slave side open after the first descriptor is
        // closed.
        ok = dup2(slave, 100) == 100;
        close(slave);
    }
    ~TerminalOnFd100()
    {
        close(100);
        // master is still -1 when posix_openpt failed, and then there is nothing to close.
        if (master >= 0)
            close(master);
    }
    // Held open for the life of the object: closing the master hangs up the terminal, and
    // descriptor 100 would no longer pass as one.
    int master = -1;
    bool ok = false;
};

TEST(Operators, TerminalOnATerminal)
{
    // The object must outlive expect_commands, because its destructor closes the descriptor the
    // child inherits.
    TerminalOnFd100 terminal;
    if (!terminal.ok)
        GTEST_SKIP() << "no pseudo-terminal to be had";
    RunOptions options;
    options.inherit = {100};
    // "0100" is read in base 10 and so still names descriptor 100. The row for 101 shows that the
    // answer depends on the number given, not merely on some terminal being open.
    expect_commands(
        {
            {{"-t", "100"}, 0, ""},
            {{"-t", " 100 "}, 0, ""},
            {{"-t", "+100"}, 0, ""},
            {{"-t", "0100"}, 0, ""},
            {{"-t", "101"}, 1, ""},
            // Both wrap to 100 if truncated instead of refused.
            {{"-t", "4294967396"}, 1, ""},
            {{"-t", "18446744073709551716"}, 1, ""},
        },
        options);
}
