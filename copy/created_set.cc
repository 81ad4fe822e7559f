// The set of destinations written during one run, so that a second source
// mapping to the same name does not overwrite the first one's copy.
#include "copy/created_set.h"

#include <stdint.h>
#include <stdlib.h>

#include "copy/same_file.h"
#include "paths/names.h"
#include "support/alloc.h"

// One written destination. The name is kept as spelled by the caller.
struct CreatedEntry {
    char *name;
    uint64_t inode;
    uint64_t device;
};

constexpr uint64_t created_set_size = 61;

// Folds V into the running hash H so that every bit of V moves the result.
static uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v;
    h *= 0x9e3779b97f4a7c15u;
    return h ^ (h >> 29);
}

// Covers what equality compares and nothing else: the last component
// without its trailing slashes, the inode and the device. The directory,
// the other thing equality compares, is known only by its identity, which
// a hash must not look up; two spellings of one name hash alike.
static uint64_t created_entry_hash(const void *item,
                                   uint64_t bucket_count) noexcept
{
    const CreatedEntry *entry = static_cast<const CreatedEntry *>(item);
    const char *base = last_component(entry->name);
    size_t length = base_length(base);
    uint64_t h = 0;
    for (size_t i = 0; i < length; i++)
        h = mix(h, static_cast<unsigned char>(base[i]));
    h = mix(h, length);
    h = mix(h, entry->inode);
    h = mix(h, entry->device);
    return h % bucket_count;
}

static bool created_entry_equal(const void *probe, const void *stored) noexcept
{
    const CreatedEntry *a = static_cast<const CreatedEntry *>(probe);
    const CreatedEntry *b = static_cast<const CreatedEntry *>(stored);
    return a->inode == b->inode && a->device == b->device &&
           same_file_name(a->name, b->name);
}

void start_created_set(CopyOptions *co)
{
    co->created_files =
        table_create(created_set_size, created_entry_hash, created_entry_equal);
}

bool created_earlier(const HashTable *set, const char *name,
                     const struct stat *status)
{
    if (set == nullptr)
        return false;
    // The table only reads the probe; the name is not changed.
    CreatedEntry probe = {.name = const_cast<char *>(name),
                          .inode = status->st_ino,
                          .device = status->st_dev};
    return table_lookup(set, &probe) != nullptr;
}

void note_created_file(HashTable *set, const char *name,
                       const struct stat *status)
{
    if (set == nullptr)
        return;
    CreatedEntry *entry =
        static_cast<CreatedEntry *>(alloc_or_die(sizeof *entry));
    *entry = {.name = strdup_or_die(name),
              .inode = status->st_ino,
              .device = status->st_dev};
    void *stored = table_insert(set, entry);
    if (stored == nullptr)
        memory_exhausted();
    if (stored != entry) {
        free(entry->name);
        free(entry);
    }
}
