// Matching a user's word, or any unambiguous abbreviation of it, against a
// fixed list of words that each stand for a value.
#pragma once

#include <stddef.h>

// Called after a failed match has been reported. Initially it writes the
// "Try `PROGRAM --help'" line to standard error and exits with status 1.
extern void (*argmatch_die)() noexcept;

// Index in WORDS (ended by a null entry) of the word that ARG names: the
// word equal to ARG, or the one word that ARG abbreviates; words whose
// values (VALUE_SIZE bytes each in VALUES, one per word) are equal count as
// one. -1 when no word begins with ARG, -2 when ARG abbreviates words of
// different values.
ptrdiff_t match_argument(const char *arg, const char *const *words,
                         const void *values, size_t value_size);

// Reports ARG as invalid (PROBLEM -1) or ambiguous (any other PROBLEM) for
// CONTEXT, a phrase looked up in the catalog only now, so that callers
// can pass it marked with N_ and a good argument costs no lookup. Does not
// end the process.
void report_bad_argument(const char *context, const char *arg,
                         ptrdiff_t problem);

// Writes the accepted WORDS to standard error, synonyms on one line.
void list_valid_arguments(const char *const *words, const void *values,
                          size_t value_size);

// The index match_argument finds for ARG. When there is none, reports the
// problem, lists the accepted words, calls DIE (callers pass argmatch_die)
// and, should DIE return, returns -1.
ptrdiff_t match_argument_or_die(const char *context, const char *arg,
                                const char *const *words, const void *values,
                                size_t value_size, void (*die)() noexcept);
