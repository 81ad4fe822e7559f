// A chained hash table of caller-owned items with prime bucket counts.
#include "hash/hash.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <bit>

static constexpr HashSizing default_sizing = {
    .shrink_load = 0.0f,
    .shrink_ratio = 1.0f,
    .grow_load = 0.8f,
    .grow_ratio = 1.414f,
    .size_is_buckets = false,
};

// Beyond this the heads array, two pointers per bucket, would need more
// than 2^64 bytes.
static constexpr uint64_t max_bucket_count = (UINT64_C(1) << 60) - 1;

// Float-to-integer conversion of a value this large is undefined.
static constexpr float two_to_64 = 18446744073709551616.0f;

// Old buckets a resize moves at a time.
static constexpr ptrdiff_t resize_batch = 64;

// Whether the odd number N (11 or more) is prime, by trial division with
// the divisor's square kept as a running sum.
static bool is_odd_prime(uint64_t n)
{
    if (n % 3 == 0)
        return false;
    uint64_t square = 9;
    for (uint64_t divisor = 5, step = 16;; divisor += 2, step += 8) {
        square += step;
        if (n <= square)
            return n % divisor != 0;
        if (n % divisor == 0)
            return false;
    }
}

// Stores in *COUNT the bucket count for CANDIDATE under SIZING; false when
// the count would be too large.
static bool compute_bucket_count(uint64_t candidate, const HashSizing &sizing,
                                 uint64_t *count)
{
    uint64_t n = candidate;
    if (!sizing.size_is_buckets) {
        float quotient = static_cast<float>(candidate) / sizing.grow_load;
        if (quotient >= two_to_64)
            return false;
        n = static_cast<uint64_t>(quotient);
    }
    if (n > max_bucket_count)
        return false;
    n = n <= 9 ? 11 : n | 1;
    while (!is_odd_prime(n))
        n += 2;
    if (n > max_bucket_count)
        return false;
    *count = n;
    return true;
}

// The bucket of ITEM in TABLE; a hash function that answers out of range
// would corrupt memory, so that aborts.
static ChainEntry *bucket_of(const HashTable *table, const void *item)
{
    uint64_t index = table->hash_fn(item, table->bucket_count);
    if (index >= table->bucket_count)
        abort();
    return table->heads + index;
}

// The stored item equal to PROBE, or null; *BUCKET gets PROBE's bucket head
// in every case.
static void *locate_entry(const HashTable *table, const void *probe,
                          ChainEntry **bucket)
{
    ChainEntry *head = bucket_of(table, probe);
    *bucket = head;
    if (head->item == nullptr)
        return nullptr;
    for (ChainEntry *link = head; link != nullptr; link = link->next) {
        if (table->equal_fn(probe, link->item))
            return link->item;
    }
    return nullptr;
}

// A link for a new chain member: a spare one first, else a fresh one.
static ChainEntry *take_link(HashTable *table)
{
    ChainEntry *link = table->spare_list;
    if (link != nullptr) {
        table->spare_list = link->next;
        return link;
    }
    return static_cast<ChainEntry *>(malloc(sizeof(ChainEntry)));
}

// Hangs LINK, which carries its item, right after HEAD.
static void link_after_head(ChainEntry *head, ChainEntry *link)
{
    link->next = head->next;
    head->next = link;
}

// Puts ITEM into HEAD, its bucket of FRESH, during a resize. CARRIER is the
// link that held it in the old table, or null for an item from an old
// head. False when a needed link cannot be allocated.
static bool move_item(HashTable *fresh, ChainEntry *head, void *item,
                      ChainEntry *carrier)
{
    if (head->item == nullptr) {
        head->item = item;
        fresh->used_bucket_count++;
        if (carrier != nullptr) {
            carrier->item = nullptr;
            carrier->next = fresh->spare_list;
            fresh->spare_list = carrier;
        }
        return true;
    }
    if (carrier == nullptr) {
        carrier = take_link(fresh);
        if (carrier == nullptr)
            return false;
        carrier->item = item;
    }
    link_after_head(head, carrier);
    return true;
}

// table_create with the given sizing rules, which outlive the table.
static HashTable *create_table(uint64_t candidate, const HashSizing &sizing,
                               HashIndexFunction hash_fn,
                               HashEqualFunction equal_fn)
{
    HashTable *table = static_cast<HashTable *>(malloc(sizeof(HashTable)));
    if (table == nullptr)
        return nullptr;
    uint64_t bucket_count;
    if (!compute_bucket_count(candidate, sizing, &bucket_count)) {
        free(table);
        return nullptr;
    }
    ChainEntry *heads =
        static_cast<ChainEntry *>(calloc(bucket_count, sizeof(ChainEntry)));
    if (heads == nullptr) {
        free(table);
        return nullptr;
    }
    *table = {
        .heads = heads,
        .heads_end = heads + bucket_count,
        .bucket_count = bucket_count,
        .used_bucket_count = 0,
        .entry_count = 0,
        .sizing = &sizing,
        .hash_fn = hash_fn,
        .equal_fn = equal_fn,
        .spare_list = nullptr,
    };
    return table;
}

// Moves the items of the COUNT old buckets from FIRST, in order, into
// FRESH; LEFT old buckets start at FIRST. The new buckets of their head
// items are found first and asked for, and the items and first links of
// the next buckets too: all lie scattered in memory, and asking for them
// together overlaps the cache misses that one item at a time would wait
// for in turn. False as move_item.
static bool move_buckets(HashTable *fresh, ChainEntry *first, ptrdiff_t count,
                         ptrdiff_t left)
{
    ChainEntry *target[resize_batch];
    for (ptrdiff_t i = 0; i < count; i++) {
        // Two batches ahead the item and the first link; one batch ahead,
        // that link having arrived, its item.
        if (i + 2 * resize_batch < left) {
            __builtin_prefetch(first[i + 2 * resize_batch].item);
            __builtin_prefetch(first[i + 2 * resize_batch].next);
        }
        if (i + resize_batch < left && first[i + resize_batch].next != nullptr)
            __builtin_prefetch(first[i + resize_batch].next->item);
        if (first[i].item != nullptr) {
            target[i] = bucket_of(fresh, first[i].item);
            __builtin_prefetch(target[i], 1);
        }
    }
    for (ptrdiff_t i = 0; i < count; i++) {
        ChainEntry *head = first + i;
        if (head->item == nullptr)
            continue;
        // The first loop set target[i] for every bucket with an item.
        // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
        if (!move_item(fresh, target[i], head->item, nullptr))
            return false;
        ChainEntry *link = head->next;
        while (link != nullptr) {
            ChainEntry *next = link->next; // move_item relinks LINK
            if (!move_item(fresh, bucket_of(fresh, link->item), link->item,
                           link))
                return false;
            link = next;
        }
    }
    return true;
}

// Moves every item of TABLE into a new bucket array sized for CANDIDATE.
// A failure before any item moved leaves TABLE unchanged; one part-way
// leaves it unfit for use, and the links already moved are lost, which is
// acceptable because the caller then ends the process.
static bool table_resize(HashTable *table, uint64_t candidate)
{
    HashTable *fresh = create_table(candidate, *table->sizing, table->hash_fn,
                                    table->equal_fn);
    if (fresh == nullptr)
        return false;
    fresh->spare_list = table->spare_list;
    ptrdiff_t total = table->heads_end - table->heads;
    for (ptrdiff_t start = 0; start < total; start += resize_batch) {
        ptrdiff_t left = total - start;
        if (!move_buckets(fresh, table->heads + start,
                          left < resize_batch ? left : resize_batch, left))
            return false; // NOLINT(clang-analyzer-unix.Malloc): see above
    }
    free(table->heads);
    table->heads = fresh->heads;
    table->heads_end = fresh->heads_end;
    table->bucket_count = fresh->bucket_count;
    table->used_bucket_count = fresh->used_bucket_count;
    table->spare_list = fresh->spare_list;
    free(fresh);
    return true;
}

HashTable *table_create(uint64_t candidate, HashIndexFunction hash_fn,
                        HashEqualFunction equal_fn)
{
    return create_table(candidate, default_sizing, hash_fn, equal_fn);
}

void *table_lookup(const HashTable *table, const void *probe)
{
    ChainEntry *bucket;
    return locate_entry(table, probe, &bucket);
}

void *table_insert(HashTable *table, void *item)
{
    if (item == nullptr)
        abort(); // null marks empty heads, so it cannot be stored
    ChainEntry *head;
    void *stored = locate_entry(table, item, &head);
    if (stored != nullptr)
        return stored;

    if (head->item != nullptr) {
        ChainEntry *link = take_link(table);
        if (link == nullptr)
            return nullptr;
        link->item = item;
        link_after_head(head, link);
    } else {
        head->item = item;
        table->used_bucket_count++;
    }
    table->entry_count++;

    const HashSizing &sizing = *table->sizing;
    float bucket_count = static_cast<float>(table->bucket_count);
    // Counted by entries, not by used buckets: a hash that leaves many
    // buckets empty would keep the used count below the limit for ever while
    // the chains grew. Entries are never fewer than used buckets, so this
    // also grows wherever the used count would.
    if (static_cast<float>(table->entry_count) >
        bucket_count * sizing.grow_load) {
        // Multiplied in this order so that the division by grow_load in
        // the bucket-count rule yields about bucket_count * grow_ratio.
        float candidate = bucket_count * sizing.grow_ratio * sizing.grow_load;
        if (candidate >= two_to_64)
            return nullptr;
        if (!table_resize(table, static_cast<uint64_t>(candidate)))
            return nullptr;
    }
    return item;
}

uint64_t string_hash_index(const char *string, uint64_t bucket_count)
{
    uint64_t h = 0;
    for (const char *p = string; *p != '\0'; p++) {
        // Bytes count as signed, so 0x80 to 0xFF subtract.
        h = std::rotl(h, 9) +
            static_cast<uint64_t>(static_cast<signed char>(*p));
    }
    return h % bucket_count;
}
