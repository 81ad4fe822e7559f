// Tests of the hash table: sizing, growth, chains, link recycling, hashing.
#include "hash/hash.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Items that are small integers in disguise, placed by value modulo the
// bucket count, so a test decides exactly which buckets fill.
static void *number(uintptr_t n)
{
    // The pointer is never dereferenced, so any value works as an item except 0, which would be
    // null and mean an empty bucket. The tests therefore count from 1.
    return reinterpret_cast<void *>(n);
}

static uint64_t number_hash(const void *item, uint64_t bucket_count) noexcept
{
    // A value below the bucket count is its own bucket index; a larger one wraps, so 80 falls into
    // bucket 1 of 79 but bucket 80 of 113.
    return reinterpret_cast<uintptr_t>(item) % bucket_count;
}

static bool same_number(const void *probe, const void *stored) noexcept
{
    return probe == stored;
}

static uint64_t text_hash(const void *item, uint64_t bucket_count) noexcept
{
    return string_hash_index(static_cast<const char *>(item), bucket_count);
}

static bool same_text(const void *probe, const void *stored) noexcept
{
    // Compares the characters, so a copy at another address matches. The tests use this to tell
    // the stored pointer from the probe they pass in.
    return strcmp(static_cast<const char *>(probe),
                  static_cast<const char *>(stored)) == 0;
}

// Puts every item into one bucket.
static uint64_t zero_hash(const void *, uint64_t) noexcept
{
    // Index 0 is in range for every bucket count, so a resize cannot split this chain and the used
    // count stays at 1.
    return 0;
}

// Checks every invariant a table must keep and returns its items.
static std::vector<const void *> check_table(const HashTable *table)
{
    // The checks here are EXPECT, not ASSERT, because a fatal assertion returns without a value
    // and needs a void function.
    std::vector<const void *> items;
    uint64_t used = 0;
    EXPECT_EQ(table->heads + table->bucket_count, table->heads_end);
    for (const ChainEntry *head = table->heads; head < table->heads_end;
         head++) {
        if (head->item == nullptr) {
            // A link behind an empty head would be skipped by the walk below, so the chain of an
            // empty bucket must be gone altogether.
            EXPECT_EQ(nullptr, head->next) << "bucket " << head - table->heads;
            continue;
        }
        used++;
        for (const ChainEntry *e = head; e != nullptr; e = e->next) {
            EXPECT_NE(nullptr, e->item);
            // Hashing again with the current count catches an item left in its old bucket by a
            // resize. The cast is there because a pointer difference is signed.
            EXPECT_EQ(uint64_t(head - table->heads),
                      table->hash_fn(e->item, table->bucket_count));
            items.push_back(e->item);
        }
    }
    // The two counters differ once chains form: three items in one bucket give a used count of 1
    // and an entry count of 3.
    EXPECT_EQ(used, table->used_bucket_count);
    EXPECT_EQ(items.size(), table->entry_count);
    for (const ChainEntry *e = table->spare_list; e != nullptr; e = e->next)
        EXPECT_EQ(nullptr, e->item);
    return items;
}

TEST(TableCreate, BucketCountIsPrimeAboveCandidateOverLoad)
{
    struct Case {
        uint64_t candidate, buckets;
    };
    // The quotient loses its fraction before the search for a prime: 9 / 0.8 is 11.25 and gives
    // 11, while 10 / 0.8 is 12.5 and moves from 12 up to 13. Likewise 1000 / 0.8 is 1250, and the
    // next prime is 1259.
    static constexpr Case cases[] = {
        {0, 11},  {9, 11},  {10, 13},  {11, 13},   {12, 17},     {16, 23},
        {20, 29}, {61, 79}, {97, 127}, {103, 131}, {1000, 1259},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.candidate);
        HashTable *table = table_create(c.candidate, number_hash, same_number);
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(c.buckets, table->bucket_count);
        EXPECT_EQ(0u, table->entry_count);
        EXPECT_EQ(nullptr, table->spare_list);
        check_table(table);
    }
}

TEST(TableCreate, FailsForSizesTooLarge)
{
    struct Case {
        const char *what;
        uint64_t candidate;
    };
    // Each case is too large at a different step. With 16-byte heads, 2^60 / 0.8 buckets overflow
    // a 64-bit byte count, while 2^47 / 0.8 buckets still fit one but ask for 2.5 PiB.
    static constexpr Case cases[] = {
        {"quotient beyond 64 bits", UINT64_MAX},
        {"more than 2^60-1 buckets", UINT64_C(1) << 60},
        {"heads array larger than memory", UINT64_C(1) << 47},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nullptr, table_create(c.candidate, number_hash, same_number));
    }
}

TEST(TableInsert, GrowsWhenUsedBucketsPassFourFifths)
{
    struct Growth {
        uint64_t at_insert, buckets;
    };
    // Each growth comes at the first insert above 0.8 of the current count. For 79 buckets the
    // limit is 63.2, so insert 64 grows to 113; there the limit is 90.4, so insert 91 grows to
    // 163. The last step is 750, above 0.8 * 937 = 749.6, which is why the loop below ends at 750.
    static constexpr Growth expected[] = {
        {64, 113},  {91, 163},  {131, 233}, {187, 331},
        {265, 467}, {374, 661}, {529, 937}, {750, 1327},
    };
    HashTable *table = table_create(61, number_hash, same_number);
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(79u, table->bucket_count);
    // Every value is below the bucket count, so each one fills a bucket.
    std::vector<Growth> seen;
    for (uintptr_t n = 1; n <= 750; n++) {
        uint64_t before = table->bucket_count;
        ASSERT_EQ(number(n), table_insert(table, number(n)));
        if (table->bucket_count != before)
            seen.push_back({n, table->bucket_count});
    }
    // Fatal on a mismatch, since the loop below indexes the expected array by the number of
    // growths seen.
    ASSERT_EQ(std::size(expected), seen.size());
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(expected[i].buckets);
        EXPECT_EQ(expected[i].at_insert, seen[i].at_insert);
        EXPECT_EQ(expected[i].buckets, seen[i].buckets);
    }
    EXPECT_EQ(750u, check_table(table).size());
}

TEST(TableInsert, ItemsSharingABucketAreAllKept)
{
    HashTable *table = table_create(0, zero_hash, same_text);
    ASSERT_NE(nullptr, table);
    // The table stores addresses inside these strings, so the vector is filled before the first
    // insert. A later push_back could move the strings and leave the table with dangling pointers.
    std::vector<std::string> texts, probes;
    for (int n = 1; n <= 8; n++)
        texts.push_back(std::string("item ").append(std::to_string(n)));
    probes = texts; // equal texts at other addresses
    for (std::string &t : texts)
        ASSERT_EQ(t.data(), table_insert(table, t.data()));
    // Eight entries stay within four fifths of 11 buckets: no resize.
    EXPECT_EQ(11u, table->bucket_count);
    // All eight items share bucket 0, one in the head and seven in links.
    EXPECT_EQ(1u, table->used_bucket_count);
    EXPECT_EQ(8u, table->entry_count);
    EXPECT_EQ(8u, check_table(table).size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(texts[i].data(), table_lookup(table, probes[i].data()))
            << texts[i];
    char absent[] = "item 9";
    EXPECT_EQ(nullptr, table_lookup(table, absent));
}

// Hashes that leave buckets empty: one bucket for everything, and path
// names like the program's, which string_hash_index spreads over few
// buckets (the used count once stalled at 1,877 buckets). The entries must
// still keep the load below four fifths.
TEST(TableInsert, GrowsPastTheUsedBucketStall)
{
    static constexpr int count = 20000;
    std::vector<std::string> names;
    char name[64];
    for (int i = 0; i < count; i++) {
        // Gives 20 directories of 1,000 files: 12345 becomes /usr/lib/pkg/0012/file-0345.so. Names
        // this alike differ in few characters, which is what tests the spread.
        snprintf(name, sizeof name, "/usr/lib/pkg/%04d/file-%04d.so", i / 1000,
                 i % 1000);
        names.push_back(name);
    }
    struct Case {
        const char *what;
        HashIndexFunction hash;
        HashEqualFunction equal;
    };
    // With one bucket, each insert must pass the whole chain to rule out a duplicate, about 200
    // million comparisons for 20,000 items. A plain pointer comparison keeps that affordable.
    static constexpr Case cases[] = {
        {"one bucket", zero_hash, same_number},
        {"path names", text_hash, same_text},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HashTable *table = table_create(61, c.hash, c.equal);
        ASSERT_NE(nullptr, table);
        // Gives the same pointer each time it is called with the same index, so the insert and
        // lookup loops can share it. The 1 added keeps index 0 from becoming a null item.
        auto item = [&](int i) {
            return c.hash == zero_hash ? number(uintptr_t(i) + 1)
                                       : static_cast<void *>(names[i].data());
        };
        for (int i = 0; i < count; i++)
            ASSERT_EQ(item(i), table_insert(table, item(i)));
        // For 20,000 entries this demands at least 25,000 buckets. In the one-bucket case the used
        // count never passes 1, so growth has to follow from the entry count.
        EXPECT_LE(double(table->entry_count),
                  0.8 * double(table->bucket_count));
        EXPECT_EQ(size_t(count), check_table(table).size());
        for (int i = 0; i < count; i++)
            ASSERT_EQ(item(i), table_lookup(table, item(i))) << i;
    }
}

TEST(TableInsert, EveryItemFoundAfterResizes)
{
    static constexpr int count = 5000;
    std::vector<std::string> names, probes;
    char name[64];
    for (int i = 0; i < count; i++) {
        snprintf(name, sizeof name, "/usr/lib/pkg/%d/file-%d.so", i / 10, i);
        names.push_back(name);
    }
    probes = names; // equal texts at other addresses
    HashTable *table = table_create(61, text_hash, same_text);
    ASSERT_NE(nullptr, table);
    int resizes = 0;
    for (std::string &n : names) {
        uint64_t before = table->bucket_count;
        ASSERT_EQ(n.data(), table_insert(table, n.data()));
        // Checking right after each resize ties a broken invariant to the resize that caused it,
        // not to the end state.
        if (table->bucket_count != before) {
            resizes++;
            check_table(table);
        }
    }
    // A loose lower bound, so that the test does not depend on how evenly the names spread.
    EXPECT_GE(resizes, 5);
    std::vector<const void *> items = check_table(table);
    // The set drops repeats, so its size shows that no item is missing. The entry count at the
    // end, which check_table ties to the items walked, shows that none is stored twice.
    EXPECT_EQ(std::set<const void *>(items.begin(), items.end()).size(),
              size_t(count));
    for (int i = 0; i < count; i++)
        ASSERT_EQ(names[i].data(), table_lookup(table, probes[i].data()))
            << names[i];
    EXPECT_EQ(uint64_t(count), table->entry_count);
}

TEST(TableInsert, DuplicateReturnsStoredItemAndChangesNothing)
{
    struct Case {
        const char *what;
        HashIndexFunction hash;
        uint64_t used;
    };
    // The used counts assume that the three words fall into separate buckets of 11 under
    // text_hash. A change to string_hash_index may break that, and the assertion on the used count
    // below then stops the test before the duplicates are tried.
    static constexpr Case cases[] = {
        {"items in separate buckets", text_hash, 3},
        {"items in one chain", zero_hash, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HashTable *table = table_create(0, c.hash, same_text);
        ASSERT_NE(nullptr, table);
        char a[] = "alpha", b[] = "beta", d[] = "delta";
        for (char *s : {a, b, d})
            ASSERT_EQ(s, table_insert(table, s));
        ASSERT_EQ(c.used, table->used_bucket_count);
        // A shallow copy: it keeps the counters and the list pointer as they were, but shares the
        // chains with the live table.
        HashTable before = *table;
        for (char *stored : {a, b, d}) {
            // The copy dies at the end of each round, so the table must not keep its address.
            // Getting the original pointer back shows that it was not stored in place of the first
            // item.
            std::string copy = stored;
            EXPECT_EQ(stored, table_insert(table, copy.data()));
            EXPECT_EQ(stored, table_lookup(table, copy.data()));
        }
        EXPECT_EQ(before.bucket_count, table->bucket_count);
        EXPECT_EQ(c.used, table->used_bucket_count);
        EXPECT_EQ(3u, table->entry_count);
        EXPECT_EQ(before.spare_list, table->spare_list);
        check_table(table);
    }
}

// A global, because an equality function is a plain pointer with no room for context. A test must
// clear it before the calls it wants to observe.
static std::vector<std::pair<const void *, const void *>> comparisons;

static bool noted_same_text(const void *probe, const void *stored) noexcept
{
    comparisons.push_back({probe, stored});
    return same_text(probe, stored);
}

// The equality function gets the probe first and the stored item second,
// so that an asymmetric one (a probe of another shape) works.
TEST(TableLookup, AbsentItemIsNullAfterComparingProbeFirst)
{
    HashTable *table = table_create(0, zero_hash, noted_same_text);
    ASSERT_NE(nullptr, table);
    char probe[] = "delta";
    comparisons.clear();
    EXPECT_EQ(nullptr, table_lookup(table, probe));
    // An empty head must be recognised before the equality function is called, or strcmp would be
    // given its null item.
    EXPECT_TRUE(comparisons.empty());

    char a[] = "alpha", b[] = "beta", g[] = "gamma";
    for (char *s : {a, b, g})
        ASSERT_EQ(s, table_insert(table, s));
    // The inserts compare too, beta with one stored item and gamma with two, and those pairs must
    // not count towards the lookup.
    comparisons.clear();
    EXPECT_EQ(nullptr, table_lookup(table, probe));
    // Every item of the bucket is compared once, whatever the chain order.
    std::set<std::pair<const void *, const void *>> expected = {
        {probe, a}, {probe, g}, {probe, b}};
    // Needed beside the set comparison, since a set would hide a pair that was compared twice.
    EXPECT_EQ(3u, comparisons.size());
    using Compared = std::set<std::pair<const void *, const void *>>;
    EXPECT_EQ(expected, Compared(comparisons.begin(), comparisons.end()));
    EXPECT_EQ(3u, table->entry_count);
}

TEST(TableInsert, ResizeRecyclesLinksAndInsertReusesThem)
{
    HashTable *table = table_create(61, number_hash, same_number);
    ASSERT_NE(nullptr, table);
    // 8928 is 1 modulo both 79 and 113; 80 is 1 modulo 79 only.
    for (uintptr_t n : {1, 8928, 80})
        ASSERT_EQ(number(n), table_insert(table, number(n)));
    // New links go in directly behind the head, so the chain of bucket 1 reads 1, 80, 8928. The
    // checks after the resize rely on this order.
    ChainEntry *link80 = table->heads[1].next;
    ASSERT_NE(nullptr, link80);
    ASSERT_EQ(number(80), link80->item);
    ChainEntry *link8928 = link80->next;
    ASSERT_NE(nullptr, link8928);
    ASSERT_EQ(number(8928), link8928->item);

    // Brings the table to 66 entries in 64 used buckets. Both are above 63.2, the limit for 79
    // buckets, and below 90.4, the limit for 113, so exactly one resize takes place.
    for (uintptr_t n = 2; n <= 64; n++)
        ASSERT_EQ(number(n), table_insert(table, number(n)));
    ASSERT_EQ(113u, table->bucket_count);
    // 8928 keeps its link; 80 moved into an empty head, freeing its link.
    EXPECT_EQ(link8928, table->heads[1].next);
    EXPECT_EQ(nullptr, link8928->next);
    EXPECT_EQ(number(80), table->heads[80].item);
    EXPECT_EQ(link80, table->spare_list);
    EXPECT_EQ(nullptr, link80->next);

    // 114 is 1 modulo 113, so it needs a link in bucket 1 and must take the spare one. The chain
    // becomes 1, 114, 8928 and the spare list is empty again.
    ASSERT_EQ(number(114), table_insert(table, number(114)));
    EXPECT_EQ(link80, table->heads[1].next);
    EXPECT_EQ(number(114), link80->item);
    EXPECT_EQ(link8928, link80->next);
    EXPECT_EQ(nullptr, table->spare_list);
    // Three items at first, 63 from the loop and 114 make 67.
    EXPECT_EQ(67u, check_table(table).size());
}

// The items of each bucket, head first, then the links in chain order.
static std::vector<std::vector<const void *>> chains(const HashTable *table)
{
    std::vector<std::vector<const void *>> result;
    for (const ChainEntry *head = table->heads; head < table->heads_end;
         head++) {
        // Empty buckets get an empty list too, so that a position in the result is the bucket's
        // index.
        result.emplace_back();
        if (head->item != nullptr)
            for (const ChainEntry *e = head; e != nullptr; e = e->next)
                result.back().push_back(e->item);
    }
    return result;
}

// A resize puts every item, chains included, into the bucket its hash
// gives for the new count, and loses or doubles none. Checked on tables
// of thousands of buckets over several resizes.
TEST(TableInsert, ResizeMovesEveryItemToItsNewBucket)
{
    HashTable *table = table_create(61, number_hash, same_number);
    ASSERT_NE(nullptr, table);
    // A fixed seed makes every run insert the same items. The multiset comparison needs them to be
    // distinct: a repeat would be stored once but noted twice.
    uint64_t state = 12345;
    int resizes = 0;
    std::multiset<const void *> inserted;
    while (resizes < 8) {
        uint64_t before = table->bucket_count;
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The shift is applied before the OR. It drops the low bits, which have short periods in a
        // generator that wraps at 2^64, and the OR keeps the item from being null.
        void *item = number(state >> 20 | 1);
        ASSERT_EQ(item, table_insert(table, item));
        inserted.insert(item);
        if (before == table->bucket_count)
            continue;
        resizes++;
        SCOPED_TRACE(table->bucket_count);
        std::vector<std::vector<const void *>> now = chains(table);
        std::multiset<const void *> held;
        for (size_t bucket = 0; bucket < now.size(); bucket++)
            for (const void *moved : now[bucket]) {
                EXPECT_EQ(bucket, number_hash(moved, table->bucket_count));
                held.insert(moved);
            }
        // Comparing multisets catches an item that was lost and also one that was linked into two
        // places.
        ASSERT_EQ(inserted, held);
        check_table(table);
    }
}

TEST(StringHashIndex, InRangeAndDecidedByTheWholeText)
{
    // The bytes above 0x7F are negative where char is signed, so they show whether the index stays
    // in range for them as well.
    const std::string texts[] = {
        "",
        "a",
        "abc",
        "\xE9",
        "\xFF\xFF",
        std::string(300, 'x'),
        "/usr/lib/pkg/0001/file-0001.so",
    };
    // 4294967311 is 2^32 + 15, so an index cut to 32 bits or a product that overflows would matter
    // there. UINT64_MAX is the largest count the parameter can hold.
    static constexpr uint64_t counts[] = {11, 79, 1259, 4294967311u,
                                          UINT64_MAX};
    for (uint64_t buckets : counts)
        for (const std::string &text : texts) {
            SCOPED_TRACE(text.substr(0, 40) + " for " +
                         std::to_string(buckets));
            uint64_t index = string_hash_index(text.c_str(), buckets);
            EXPECT_LT(index, buckets);
            std::string copy = text; // the bytes count, not the address
            EXPECT_EQ(index, string_hash_index(copy.c_str(), buckets));
        }
    // Every byte moves the index, the first of a long text too, whose bits
    // a plain shift would have pushed out.
    struct Pair {
        std::string a, b;
    };
    // The third pair differs in the top bit alone, 0xE9 against 0x69. The last pair has nine
    // bytes, one more than a 64-bit value holds, and differs in the first.
    const Pair pairs[] = {
        {"a", "b"},
        {"abc", "abd"},
        {"\xE9", "\x69"},
        {"axxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         "bxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"\x01\x01\x01\x01\x01\x01\x01\x01\x01",
         "\x02\x01\x01\x01\x01\x01\x01\x01\x01"},
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.a.substr(0, 8) + " against " + p.b.substr(0, 8));
        // Small counts make different texts share an index quite properly. With UINT64_MAX buckets
        // next to nothing is folded together, so equal indexes would mean that the differing byte
        // was lost.
        EXPECT_NE(string_hash_index(p.a.c_str(), UINT64_MAX),
                  string_hash_index(p.b.c_str(), UINT64_MAX));
    }
}

static uint64_t out_of_range_hash(const void *, uint64_t bucket_count) noexcept
{
    // The smallest index that breaks the rule, one past the last bucket, so a bounds check that is
    // off by one would let it through.
    return bucket_count;
}

TEST(HashTableDeathTest, ProgrammingErrorsAbort)
{
    HashTable *table = table_create(0, number_hash, same_number);
    ASSERT_NE(nullptr, table);
    EXPECT_DEATH((void)table_insert(table, nullptr), "");
    HashTable *bad = table_create(0, out_of_range_hash, same_number);
    ASSERT_NE(nullptr, bad);
    // The statement runs in a child process, so the table here is unchanged and can serve the
    // lookup below. That lookup must abort although the table is empty, so the index has to be
    // checked before a head is read.
    EXPECT_DEATH((void)table_insert(bad, number(1)), "");
    EXPECT_DEATH((void)table_lookup(bad, number(1)), "");
}
