// A chained hash table of caller-owned items with prime bucket counts.
#pragma once

#include <stdint.h>

// One link of a bucket's chain. A null item marks an empty bucket head or a
// spare link.
struct ChainEntry {
    void *item;
    ChainEntry *next;
};

// Growth and shrink rules; every table uses the one default set. The values
// are single precision on purpose: bucket counts follow from arithmetic in
// that precision.
struct HashSizing {
    float shrink_load;
    float shrink_ratio;
    float grow_load;
    float grow_ratio;
    bool size_is_buckets;
};

// The bucket of ITEM for BUCKET_COUNT buckets; must be below BUCKET_COUNT.
using HashIndexFunction = uint64_t (*)(const void *item,
                                       uint64_t bucket_count) noexcept;

// Whether PROBE (the item given to the operation) and STORED are the same
// key.
using HashEqualFunction = bool (*)(const void *probe,
                                   const void *stored) noexcept;

// A bucket's first item lives in its head; further items hang off the
// head's next in links that are never freed but recycled via spare_list.
struct HashTable {
    ChainEntry *heads;
    ChainEntry *heads_end;
    uint64_t bucket_count; // a prime, 11 or more
    uint64_t used_bucket_count;
    uint64_t entry_count;
    const HashSizing *sizing;
    HashIndexFunction hash_fn;
    HashEqualFunction equal_fn;
    ChainEntry *spare_list;
};

// A new empty table sized for CANDIDATE items: the smallest prime of at
// least 11 and at least CANDIDATE / 0.8. Null when memory runs out or the
// size is too large; prints nothing. A table is never freed.
[[nodiscard]] HashTable *table_create(uint64_t candidate,
                                      HashIndexFunction hash_fn,
                                      HashEqualFunction equal_fn);

// The stored item equal to PROBE, or null.
[[nodiscard]] void *table_lookup(const HashTable *table, const void *probe);

// Stores ITEM (never null: that aborts) unless an equal item is stored, and
// returns the stored one in that case, changing nothing; otherwise ITEM.
// Null when memory runs out; the table must not be used after that.
[[nodiscard]] void *table_insert(HashTable *table, void *item);

// An index below BUCKET_COUNT for the NUL-terminated STRING.
uint64_t string_hash_index(const char *string, uint64_t bucket_count);
