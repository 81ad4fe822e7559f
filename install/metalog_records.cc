// Reading back the records of a metalog, for finishing it: what each
// recorded name keeps of its record.
#include "install/metalog_records.h"

#include <error.h>
#include <stdlib.h>
#include <string.h>

#include "install/metalog.h"
#include "support/alloc.h"
#include "support/gettext.h"
#include "support/quote.h"

// The words of one line: what lies between blanks, which a record never
// holds unescaped.
struct LineWords {
    const char *at; // the next word, or the end of the line
    const char *end;
};

// The next word of WORDS into *WORD and *LENGTH; false at the end.
static bool next_word(LineWords *words, const char **word, size_t *length)
{
    const char *p = words->at;
    while (p < words->end && (*p == ' ' || *p == '\t' || *p == '\r'))
        p++;
    const char *start = p;
    while (p < words->end && *p != ' ' && *p != '\t' && *p != '\r')
        p++;
    words->at = p;
    *word = start;
    *length = static_cast<size_t>(p - start);
    return *length > 0;
}

static bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// The LENGTH bytes of the escaped TEXT as the bytes they stand for, in a
// new string; null when TEXT holds a NUL, which no name can, or an escape
// that is not three octal digits of another byte.
static char *unescape(const char *text, size_t length)
{
    char *name = static_cast<char *>(alloc_or_die(length + 1));
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\0') {
            free(name);
            return nullptr;
        }
        if (text[i] != '\\') {
            name[n++] = text[i];
            continue;
        }
        if (length - i < 4 || !is_octal(text[i + 1]) ||
            !is_octal(text[i + 2]) || !is_octal(text[i + 3])) {
            free(name);
            return nullptr;
        }
        int byte = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                   (text[i + 3] - '0');
        if (byte == 0 || byte > 255) {
            free(name);
            return nullptr;
        }
        name[n++] = static_cast<char>(byte);
        i += 3;
    }
    name[n] = '\0';
    return name;
}

// The name of a record, WORD of LENGTH bytes, below the root and
// unescaped ("" for the root itself), or null when it is not one.
static char *record_name(const char *word, size_t length)
{
    if (length == 1 && word[0] == '.')
        return strdup_or_die("");
    if (length < 2 || word[0] != '.' || word[1] != '/')
        return nullptr;
    return unescape(word + 2, length - 2);
}

// Appends " WORD" to *WORDS, a string that is null while empty.
static void add_word(char **words, const char *word, size_t length)
{
    MetalogLines lines = {};
    if (*words != nullptr)
        add_metalog_string(&lines, *words);
    add_metalog_text(&lines, " ", 1);
    add_metalog_text(&lines, word, length);
    free(*words);
    *words = lines.text;
}

// Whether WORD, of LENGTH bytes, has the key KEY.
static bool has_key(const char *word, size_t length, const char *key)
{
    size_t key_length = strlen(key);
    return length > key_length && memcmp(word, key, key_length) == 0 &&
           word[key_length] == '=';
}

// Sorts each word of WORDS, the rest of a record's line, into RECORD.
static void keep_words(LineWords words, KeptRecord *record)
{
    const char *word;
    size_t length;
    while (next_word(&words, &word, &length)) {
        if (has_key(word, length, "type")) {
            free(record->type);
            record->type = static_cast<char *>(alloc_or_die(length - 4));
            memcpy(record->type, word + 5, length - 5);
            record->type[length - 5] = '\0';
        } else if (has_key(word, length, "uname") ||
                   has_key(word, length, "uid")) {
            add_word(&record->owner, word, length);
        } else if (has_key(word, length, "gname") ||
                   has_key(word, length, "gid")) {
            add_word(&record->group, word, length);
        } else if (has_key(word, length, "time")) {
            free(record->time);
            record->time = nullptr;
            add_word(&record->time, word, length);
        } else if (!has_key(word, length, "mode") &&
                   !has_key(word, length, "size") &&
                   !has_key(word, length, "link") &&
                   !has_key(word, length, "sha256")) {
            // What the tree tells is read again; anything else stays.
            add_word(&record->extra, word, length);
        }
    }
}

static void free_record(KeptRecord *record)
{
    free(record->name);
    free(record->type);
    free(record->owner);
    free(record->group);
    free(record->time);
    free(record->extra);
}

// Orders records by name, then by line.
static int compare_records(const void *a, const void *b) noexcept
{
    const auto *x = static_cast<const KeptRecord *>(a);
    const auto *y = static_cast<const KeptRecord *>(b);
    int order = strcmp(x->name, y->name);
    if (order != 0)
        return order;
    return x->line < y->line ? -1 : x->line > y->line ? 1 : 0;
}

// Sorts RECORDS and keeps the last record of each name.
static void keep_last_of_each(KeptRecords *records)
{
    // An empty metalog has no array to sort.
    if (records->count == 0)
        return;
    qsort(records->items, records->count, sizeof records->items[0],
          compare_records);
    size_t kept = 0;
    for (size_t i = 0; i < records->count; i++) {
        bool superseded =
            i + 1 < records->count &&
            strcmp(records->items[i].name, records->items[i + 1].name) == 0;
        if (superseded)
            free_record(&records->items[i]);
        else
            records->items[kept++] = records->items[i];
    }
    records->count = kept;
}

bool read_metalog_records(const char *text, size_t length, const char *name,
                          KeptRecords *records)
{
    *records = {};
    size_t capacity = 0;
    bool ok = true;
    const char *end = text + length;
    size_t line = 0;
    for (const char *p = text; p < end;) {
        const char *line_end = p;
        while (line_end < end && *line_end != '\n')
            line_end++;
        LineWords words = {.at = p, .end = line_end};
        p = line_end < end ? line_end + 1 : end;
        line++;
        const char *word;
        size_t word_length;
        if (!next_word(&words, &word, &word_length) || word[0] == '#')
            continue;
        char *path = record_name(word, word_length);
        if (path == nullptr) {
            error(0, 0, _("%s:%zu: not a metalog record"), quote_name(name),
                  line);
            ok = false;
            continue;
        }
        if (records->count == capacity) {
            capacity = capacity == 0 ? 64 : 2 * capacity;
            records->items = static_cast<KeptRecord *>(array_realloc_or_die(
                records->items, capacity, sizeof records->items[0]));
        }
        KeptRecord *record = &records->items[records->count++];
        *record = {.name = path,
                   .line = line,
                   .type = nullptr,
                   .owner = nullptr,
                   .group = nullptr,
                   .time = nullptr,
                   .extra = nullptr,
                   .seen = false};
        keep_words(words, record);
    }
    keep_last_of_each(records);
    return ok;
}

KeptRecord *find_record(const KeptRecords &records, const char *name)
{
    size_t low = 0, high = records.count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        int order = strcmp(name, records.items[middle].name);
        if (order == 0)
            return &records.items[middle];
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return nullptr;
}

void free_metalog_records(KeptRecords *records)
{
    for (size_t i = 0; i < records->count; i++)
        free_record(&records->items[i]);
    free(records->items);
    *records = {};
}
