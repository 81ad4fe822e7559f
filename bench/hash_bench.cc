// A million path names inserted and looked up: the hash table against the
// standard unordered set, both hashing with string_hash_index.
#include "hash/hash.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

static constexpr int name_count = 1000000;

// The stored names and, at other addresses, equal probes, so that every
// lookup has to compare texts.
struct Names {
    std::vector<std::string> stored, probes;
};

static const Names &names()
{
    static const Names all = [] {
        Names n;
        char name[64];
        for (int i = 0; i < name_count; i++) {
            snprintf(name, sizeof name, "/usr/lib/pkg/%04d/file-%04d.so",
                     i / 1000, i % 1000);
            n.stored.push_back(name);
        }
        n.probes = n.stored;
        return n;
    }();
    return all;
}

static uint64_t text_hash(const void *item, uint64_t bucket_count) noexcept
{
    return string_hash_index(static_cast<const char *>(item), bucket_count);
}

static bool same_text(const void *probe, const void *stored) noexcept
{
    return strcmp(static_cast<const char *>(probe),
                  static_cast<const char *>(stored)) == 0;
}

// The same rotate-and-add value, nearly unreduced (only UINT64_MAX itself
// maps to 0): the set reduces it modulo its own prime bucket count, as the
// table does with its own.
struct TextHash {
    size_t operator()(const char *text) const noexcept
    {
        return string_hash_index(text, UINT64_MAX);
    }
};

struct SameText {
    bool operator()(const char *a, const char *b) const noexcept
    {
        return strcmp(a, b) == 0;
    }
};

// The program never frees a table; the benchmark does, so that repeated
// runs do not pile up memory.
static void release_table(HashTable *table)
{
    for (ChainEntry *head = table->heads; head < table->heads_end; head++) {
        for (ChainEntry *link = head->next; link != nullptr;) {
            ChainEntry *next = link->next;
            free(link);
            link = next;
        }
    }
    for (ChainEntry *link = table->spare_list; link != nullptr;) {
        ChainEntry *next = link->next;
        free(link);
        link = next;
    }
    free(table->heads);
    free(table);
}

using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

static void report_phases(benchmark::State &state, double insert, double lookup)
{
    state.counters["insert_s"] =
        benchmark::Counter(insert, benchmark::Counter::kAvgIterations);
    state.counters["lookup_s"] =
        benchmark::Counter(lookup, benchmark::Counter::kAvgIterations);
}

static void InsertThenLookupHashTable(benchmark::State &state)
{
    const Names &n = names();
    double insert = 0, lookup = 0;
    for (auto _ : state) {
        HashTable *table =
            table_create(uint64_t(state.range(0)), text_hash, same_text);
        if (table == nullptr) {
            state.SkipWithError("table_create failed");
            return;
        }
        Clock::time_point start = Clock::now();
        for (const std::string &s : n.stored) {
            if (table_insert(table, const_cast<char *>(s.c_str())) == nullptr) {
                state.SkipWithError("table_insert failed");
                return;
            }
        }
        insert += seconds_since(start);
        start = Clock::now();
        size_t found = 0;
        for (const std::string &s : n.probes)
            found += table_lookup(table, s.c_str()) != nullptr;
        lookup += seconds_since(start);
        if (found != n.probes.size())
            state.SkipWithError("a stored name was not found");
        state.PauseTiming();
        // Growth waits for an empty bucket to fill, so the final shape
        // explains the timing.
        state.counters["buckets"] = double(table->bucket_count);
        state.counters["used_buckets"] = double(table->used_bucket_count);
        release_table(table);
        state.ResumeTiming();
    }
    report_phases(state, insert, lookup);
}
// 61 is the size the program's one table starts with; the second size
// holds every name without growing, so it shows what the table costs when
// its growth rule is out of play.
BENCHMARK(InsertThenLookupHashTable)
    ->Arg(61)
    ->Arg(name_count)
    ->Unit(benchmark::kMillisecond);

static void InsertThenLookupUnorderedSet(benchmark::State &state)
{
    const Names &n = names();
    double insert = 0, lookup = 0;
    for (auto _ : state) {
        auto *set = new std::unordered_set<const char *, TextHash, SameText>;
        Clock::time_point start = Clock::now();
        for (const std::string &s : n.stored)
            set->insert(s.c_str());
        insert += seconds_since(start);
        start = Clock::now();
        size_t found = 0;
        for (const std::string &s : n.probes)
            found += set->find(s.c_str()) != set->end();
        lookup += seconds_since(start);
        if (found != n.probes.size())
            state.SkipWithError("a stored name was not found");
        state.PauseTiming();
        state.counters["buckets"] = double(set->bucket_count());
        delete set;
        state.ResumeTiming();
    }
    report_phases(state, insert, lookup);
}
BENCHMARK(InsertThenLookupUnorderedSet)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
