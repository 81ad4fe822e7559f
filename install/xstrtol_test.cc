// Tests of the unsigned-number reader and of owner and group resolution.
#include "install/xstrtol.h"

#include <grp.h>
#include <pwd.h>

#include <string>

#include <gtest/gtest.h>

#include "install/owner.h"

// Runs tables of option texts through xstrtoul and then through resolve_owner_and_group, which
// turns an owner and a group text into ids. The number tests check both the outcome and what was
// stored. The resolver tests cover known names and numbers, then unknown names that are accepted
// on request, then texts that end the process. Those last calls run as death tests in a child
// process, so the loop over the rows can go on.
TEST(Xstrtoul, Outcomes)
{
    struct Case {
        const char *text;
        int base;
        NumberOutcome outcome;
        uint64_t value; // what is stored; 7 stands for "left alone"
    };
    // Base 0 lets the prefix decide, so "010" is 8 there but 10 in base 10. "zz" in base 36 is 35
    // * 36 + 35 = 1295. "  -0" is refused although its value would be zero, because the sign is
    // looked for after the white space.
    static constexpr Case cases[] = {
        {"0", 0, number_ok, 0},
        {"010", 0, number_ok, 8},
        {"0x10", 0, number_ok, 16},
        {"0X1f", 0, number_ok, 31},
        {" \t 12", 0, number_ok, 12},
        {"+12", 0, number_ok, 12},
        {"12abc", 0, number_ok, 12},
        {"010", 10, number_ok, 10},
        {"ff", 16, number_ok, 255},
        {"zz", 36, number_ok, 36 * 36 - 1},
        {"4294967296", 0, number_ok, 4294967296},
        {"18446744073709551615", 0, number_ok, UINT64_MAX},
        {"18446744073709551616", 0, number_overflow, UINT64_MAX},
        {"99999999999999999999999", 0, number_overflow, UINT64_MAX},
        {"-1", 0, number_invalid, 7},
        {"  -0", 0, number_invalid, 7},
        {"", 0, number_invalid, 7},
        {"   ", 0, number_invalid, 7},
        {"abc", 0, number_invalid, 7},
        {"+", 0, number_invalid, 7},
        {"9", 8, number_invalid, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" base " +
                     std::to_string(c.base));
        // Set afresh for each row, so that a 7 left over afterwards shows that number_invalid
        // stored nothing.
        uint64_t value = 7;
        EXPECT_EQ(c.outcome, xstrtoul(c.text, c.base, &value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(ResolveOwnerAndGroup, NamesAndNumbers)
{
    const passwd *root = getpwnam("root");
    const group *root_group = getgrnam("root");
    // Both records are dereferenced while the table below is built, so a missing entry has to stop
    // the test here.
    ASSERT_NE(nullptr, root);
    ASSERT_NE(nullptr, root_group);
    struct Case {
        const char *owner, *group;
        uint32_t owner_uid, group_gid;
        bool named = false; // both taken as names
    };
    // The ids are copied into the table because a later lookup may overwrite the records getpwnam
    // and getgrnam return. 4294967295 is expected to read as no_change, while 4294967294 is still
    // an ordinary id.
    const Case cases[] = {
        {nullptr, nullptr, no_change, no_change},
        {"root", "root", root->pw_uid, root_group->gr_gid, true},
        {"0", nullptr, 0, no_change},
        {"010", "0x10", 8, 16},
        {"  12", "+12", 12, 12},
        {"12abc", "4294967295", 12, no_change},
        {"4294967294", nullptr, 4294967294u, no_change},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("owner ") + (c.owner ? c.owner : "none") +
                     ", group " + (c.group ? c.group : "none"));
        // Accepting unknown names changes nothing for known ones or numbers.
        for (bool accept_unknown : {false, true}) {
            OwnerAndGroup ids =
                resolve_owner_and_group(c.owner, c.group, accept_unknown);
            EXPECT_EQ(c.owner_uid, ids.owner_uid);
            EXPECT_EQ(c.group_gid, ids.group_gid);
            // One flag serves both sides, so a row cannot mix a name with a number; an absent text
            // counts as not named.
            EXPECT_EQ(c.named, ids.owner_named);
            EXPECT_EQ(c.named, ids.group_named);
        }
    }
}

TEST(ResolveOwnerAndGroup, AcceptsUnknownNamesWhenAsked)
{
    // What is neither a known name nor an id stands as a name, id unknown.
    for (const char *text : {"no such user here", "-1", "4294967296"}) {
        SCOPED_TRACE(text);
        OwnerAndGroup ids = resolve_owner_and_group(text, text, true);
        EXPECT_EQ(no_change, ids.owner_uid);
        EXPECT_EQ(no_change, ids.group_gid);
        EXPECT_TRUE(ids.owner_named);
        EXPECT_TRUE(ids.group_named);
    }
    // An empty text is refused even when unknown names are accepted.
    EXPECT_EXIT(resolve_owner_and_group("", nullptr, true),
                testing::ExitedWithCode(1), ": invalid user `'\n$");
}

TEST(ResolveOwnerAndGroup, InvalidEndsTheProcess)
{
    struct Case {
        const char *owner, *group, *message;
    };
    // 4294967296 is one more than 32 bits hold, yet xstrtoul reads it as number_ok;
    // 18446744073709551616 already overflows there. Both must end as an invalid user.
    static constexpr Case cases[] = {
        {"4294967296", nullptr, "invalid user `4294967296'"},
        {"18446744073709551616", nullptr,
         "invalid user `18446744073709551616'"},
        {"-1", nullptr, "invalid user `-1'"},
        {"", nullptr, "invalid user `'"},
        {"no such user here", nullptr, "invalid user `no such user here'"},
        {nullptr, "4294967296", "invalid group `4294967296'"},
        {nullptr, "-1", "invalid group `-1'"},
        {nullptr, "", "invalid group `'"},
        // The owner is resolved first.
        {"-1", "-1", "invalid user `-1'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The message becomes part of a regular expression, so a new row with special characters
        // would need them escaped. What stands before the colon is not checked.
        EXPECT_EXIT(resolve_owner_and_group(c.owner, c.group, false),
                    testing::ExitedWithCode(1),
                    std::string(": ") + c.message + "\n$");
    }
}
