// Matching a user's word, or any unambiguous abbreviation of it, against a
// fixed list of words that each stand for a value.
#include "backup/argmatch.h"

#include <error.h>
#include <stdio.h>
#include <string.h>

#include "support/diagnostics.h"
#include "support/gettext.h"
#include "support/quote.h"

// Turns a word typed by the user into an index that its caller can use in a parallel array of
// values. match_argument does the search, and match_argument_or_die wraps it: on failure it
// reports the problem, lists the accepted words and calls the handler it was given. Values are
// compared as raw bytes, which is how synonyms are recognised without knowing the value type. The
// starting handler prints the help hint and exits.
static void exit_after_bad_argument() noexcept
{
    exit_with_try_help();
}

void (*argmatch_die)() noexcept = exit_after_bad_argument;

static const void *value_at(const void *values, size_t value_size, size_t index)
{
    return static_cast<const char *>(values) + index * value_size;
}

ptrdiff_t match_argument(const char *arg, const char *const *words,
                         const void *values, size_t value_size)
{
    size_t n = strlen(arg);
    ptrdiff_t candidate = -1;
    bool ambiguous = false;
    // An empty ARG is a prefix of every word, so it is ambiguous as soon as two values differ.
    for (size_t i = 0; words[i] != nullptr; i++) {
        if (strncmp(words[i], arg, n) != 0)
            continue;
        // An exact match wins even over earlier ambiguous abbreviations.
        if (words[i][n] == '\0')
            return static_cast<ptrdiff_t>(i);
        // The search goes on after a second match, since an exact one may still follow. Among
        // {none, never}, "n" sets the candidate to 0, then finds a different value and gives -2.
        if (candidate < 0)
            candidate = static_cast<ptrdiff_t>(i);
        else if (memcmp(value_at(values, value_size, candidate),
                        value_at(values, value_size, i), value_size) != 0)
            ambiguous = true;
    }
    return ambiguous ? -2 : candidate;
}

void report_bad_argument(const char *context, const char *arg,
                         ptrdiff_t problem)
{
    const char *format = problem == -1 ? _("invalid argument %s for %s")
                                       : _("ambiguous argument %s for %s");
    diagnose(0, 0, format, quote_name_n(0, arg), quote_name_n(1, _(context)));
}

void list_valid_arguments(const char *const *words, const void *values,
                          size_t value_size)
{
    fputs(_("Valid arguments are:"), stderr);
    const void *line_value = nullptr;
    for (size_t i = 0; words[i] != nullptr; i++) {
        const void *value = value_at(values, value_size, i);
        // Quoted as every other name in a message, so that a catalog's
        // marks reach these words too.
        if (i == 0 || memcmp(line_value, value, value_size) != 0) {
            fprintf(stderr, "\n  - %s", quote_name(words[i]));
            line_value = value;
        } else {
            fprintf(stderr, ", %s", quote_name(words[i]));
        }
    }
    putc('\n', stderr);
}

ptrdiff_t match_argument_or_die(const char *context, const char *arg,
                                const char *const *words, const void *values,
                                size_t value_size, void (*die)() noexcept)
{
    ptrdiff_t index = match_argument(arg, words, values, value_size);
    if (index >= 0)
        return index;
    report_bad_argument(context, arg, index);
    list_valid_arguments(words, values, value_size);
    die();
    return -1;
}
