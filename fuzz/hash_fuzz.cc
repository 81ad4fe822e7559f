// Fuzzes the hash table against a std::set model: each pair of input
// bytes inserts or looks up a short key, under a hash function that the
// first byte picks (the real string hash, or ones that force long chains).
#include <string.h>

#include <algorithm>
#include <deque>
#include <set>

#include "fuzz/fuzz_support.h"
#include "hash/hash.h"

static int hash_kind;

static uint64_t fuzz_hash(const void *item, uint64_t bucket_count) noexcept
{
    const std::string &key = *static_cast<const std::string *>(item);
    switch (hash_kind) {
    case 0:
        return string_hash_index(key.c_str(), bucket_count);
    case 1:
        return 0; // one chain holds everything
    default:
        return (key.empty() ? 0 : static_cast<unsigned char>(key[0])) %
               bucket_count;
    }
}

static bool fuzz_equal(const void *probe, const void *stored) noexcept
{
    return *static_cast<const std::string *>(probe) ==
           *static_cast<const std::string *>(stored);
}

static bool is_prime(uint64_t n)
{
    for (uint64_t d = 2; d * d <= n; d++)
        if (n % d == 0)
            return false;
    return n >= 2;
}

// Checks the table's bookkeeping against the model and frees the table,
// which the program itself never does.
static void check_and_free(HashTable *table, const std::set<std::string> &model)
{
    FUZZ_CHECK(table->bucket_count >= 11 && is_prime(table->bucket_count));
    FUZZ_CHECK(table->heads_end == table->heads + table->bucket_count);
    uint64_t used = 0, items = 0;
    for (ChainEntry *head = table->heads; head < table->heads_end; head++) {
        if (head->item == nullptr) {
            FUZZ_CHECK(head->next == nullptr);
            continue;
        }
        used++;
        uint64_t index = head - table->heads;
        for (ChainEntry *link = head; link != nullptr; link = link->next) {
            items++;
            FUZZ_CHECK(fuzz_hash(link->item, table->bucket_count) == index);
            FUZZ_CHECK(model.count(*static_cast<std::string *>(link->item)));
        }
        for (ChainEntry *link = head->next; link != nullptr;) {
            ChainEntry *next = link->next;
            free(link);
            link = next;
        }
    }
    FUZZ_CHECK(used == table->used_bucket_count);
    FUZZ_CHECK(items == table->entry_count && items == model.size());
    for (ChainEntry *link = table->spare_list; link != nullptr;) {
        FUZZ_CHECK(link->item == nullptr);
        ChainEntry *next = link->next;
        free(link);
        link = next;
    }
    free(table->heads);
    free(table);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    hash_kind = data[0] % 3;
    HashTable *table = table_create(data[0] >> 2, fuzz_hash, fuzz_equal);
    FUZZ_CHECK(table != nullptr);
    std::deque<std::string> keys; // stable addresses for the stored items
    std::set<std::string> model;
    // Enough operations for several resizes; the one-chain hash never
    // resizes, and its lookups grow with the chain.
    size = std::min<size_t>(size, 1 + 2 * (hash_kind == 1 ? 150 : 600));
    for (size_t i = 1; i + 1 < size; i += 2) {
        // Keys of one or two bytes keep collisions and repeats frequent.
        std::string key(1, static_cast<char>(data[i + 1]));
        if (data[i] & 2)
            key += static_cast<char>(data[i] >> 2);
        keys.push_back(key);
        std::string *item = &keys.back();
        void *found = table_lookup(table, item);
        FUZZ_CHECK((found != nullptr) == (model.count(key) != 0));
        FUZZ_CHECK(found == nullptr ||
                   *static_cast<std::string *>(found) == key);
        if (data[i] & 1) {
            void *stored = table_insert(table, item);
            FUZZ_CHECK(stored != nullptr);
            FUZZ_CHECK(found == nullptr ? stored == item : stored == found);
            model.insert(key);
        }
        FUZZ_CHECK(table->entry_count == model.size());
    }
    for (std::string &key : keys)
        FUZZ_CHECK((table_lookup(table, &key) != nullptr) ==
                   (model.count(key) != 0));
    check_and_free(table, model);
    return 0;
}
