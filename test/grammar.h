// The expression grammar: parser state, dispatch by the number of words,
// the connectives and the printer of syntax errors.
#pragma once

// The argument vector as received: element 0 is the invocation name, the
// words follow, and element word_count is the vector's null terminator.
extern char **word_list;

// Number of elements of word_list before its terminator.
extern int word_count;

// Index of the next word not yet consumed; only grows.
extern int word_index;

// Parenthesised expressions may nest this deep; one more is a syntax error.
// Parentheses are the grammar's only recursion, and this bound keeps the
// deepest evaluation well inside a 256 KiB stack.
constexpr int max_nesting_depth = 1000;

// Takes COUNT and WORDS as the parser state, evaluates the expression once
// and returns the exit status it calls for: 0 true, 1 false or no words.
// A syntax or operand error ends the process with status 2 instead.
int evaluate_words(int count, char **words);

// Writes the invocation name, ": " and the catalog text of FORMAT filled with
// ARGUMENT (may be null when FORMAT takes none) to standard error, ending the
// line if the text does not, closes standard output and exits with status 2.
[[noreturn]] void syntax_error(const char *format, const char *argument);

// Consumes the current word and ends the process with a syntax error when
// no word remains after it.
void consume_guarded();
