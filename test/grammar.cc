// The expression grammar: fixed rules for up to four words, recursive
// descent beyond, and the printer of syntax errors.
#include "test/grammar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/diagnostics.h"
#include "support/gettext.h"
#include "support/quote.h"
#include "test/operators.h"

char **word_list = nullptr;
int word_count = 0;
int word_index = 0;

// Parenthesised expressions open around the current word.
static int nesting_depth = 0;

// Parentheses make the grammar recursive: a term may hold a whole
// expression.
static bool evaluate_by_count(int n);
static bool parse_disjunction();

static bool word_is(const char *word, const char *text)
{
    return word != nullptr && strcmp(word, text) == 0;
}

static bool word_remains()
{
    return word_index < word_count;
}

static bool is_non_empty(const char *word)
{
    return word[0] != '\0';
}

// Two bytes with a leading "-": the shape of every unary operator.
static bool is_operator_shaped(const char *word)
{
    return word[0] == '-' && word[1] != '\0' && word[2] == '\0';
}

// WORD as the messages that name a word without quotation marks show it:
// unchanged, unless quoting would have to escape a character in it; then
// quoted, so that a control character cannot break the diagnostic's line
// or reach the terminal.
static const char *shown_word(const char *word)
{
    const char *quoted = quote_name(word);
    const char *close_mark = _("'");
    size_t close_length = strlen(close_mark);
    for (const char *p = quoted; *p != '\0'; p++) {
        if (*p != '\\')
            continue;
        // Only a backslash or the closing mark is protected: nothing hidden.
        if (p[1] == '\\')
            p++;
        else if (close_length != 0 &&
                 strncmp(p + 1, close_mark, close_length) == 0)
            p += close_length;
        else
            return quoted;
    }
    return word;
}

// syntax_error for a word that is required but absent; names the last word
// of the command line.
[[noreturn]] static void missing_argument()
{
    syntax_error(N_("missing argument after %s"),
                 quote_name(word_list[word_count - 1]));
}

static bool consume_non_empty()
{
    return is_non_empty(word_list[word_index++]);
}

static bool evaluate_unary_or_reject()
{
    const char *word = word_list[word_index];
    if (!is_unary_operator(word))
        syntax_error(N_("%s: unary operator expected\n"), shown_word(word));
    return eval_unary_operator();
}

static bool evaluate_two()
{
    const char *word = word_list[word_index];
    if (word_is(word, "!")) {
        word_index++;
        return !consume_non_empty();
    }
    if (is_operator_shaped(word))
        return evaluate_unary_or_reject();
    missing_argument();
}

static bool evaluate_three()
{
    char **words = word_list + word_index;
    if (is_binary_operator(words[1]))
        return eval_binary_operator(false);
    if (word_is(words[0], "!")) {
        word_index++;
        return !evaluate_two();
    }
    if (word_is(words[0], "(") && word_is(words[2], ")")) {
        word_index += 3;
        return is_non_empty(words[1]);
    }
    if (word_is(words[1], "-a") || word_is(words[1], "-o"))
        return parse_disjunction();
    syntax_error(N_("%s: binary operator expected\n"), shown_word(words[1]));
}

static bool evaluate_four()
{
    char **words = word_list + word_index;
    if (word_is(words[0], "!")) {
        word_index++;
        return !evaluate_three();
    }
    if (word_is(words[0], "(") && word_is(words[3], ")")) {
        word_index++;
        bool value = evaluate_two();
        word_index++;
        return value;
    }
    return parse_disjunction();
}

// Words of a parenthesised expression starting at the current word: up to
// the first ")" among the next four, else every remaining word. Nested
// parentheses are therefore split at the inner ")".
static int count_enclosed()
{
    int count = 1;
    while (word_index + count < word_count &&
           !word_is(word_list[word_index + count], ")")) {
        if (count == 4)
            return word_count - word_index;
        count++;
    }
    return count;
}

static bool parse_parenthesised()
{
    if (nesting_depth == max_nesting_depth)
        syntax_error(N_("expression nested too deeply"), nullptr);
    nesting_depth++;
    consume_guarded();
    bool value = evaluate_by_count(count_enclosed());
    nesting_depth--;
    if (!word_remains())
        syntax_error(N_("')' expected\n"), nullptr);
    if (!word_is(word_list[word_index], ")"))
        syntax_error(N_("')' expected, found %s\n"),
                     shown_word(word_list[word_index]));
    word_index++;
    return value;
}

int evaluate_words(int count, char **words)
{
    word_list = words;
    word_count = count;
    word_index = 1;
    nesting_depth = 0;
    if (count <= 1)
        return 1;
    bool value = evaluate_by_count(word_count - 1);
    if (word_index != word_count)
        syntax_error(N_("extra argument %s"),
                     quote_name(word_list[word_index]));
    return value ? 0 : 1;
}

// Evaluates the expression formed by the next N words (N >= 1) and leaves
// word_index after the words consumed.
static bool evaluate_by_count(int n)
{
    switch (n) {
    case 1:
        return consume_non_empty();
    case 2:
        return evaluate_two();
    case 3:
        return evaluate_three();
    case 4:
        return evaluate_four();
    default:
        return parse_disjunction();
    }
}

// One term: "!"s, then a parenthesised expression, a binary or unary form,
// or a lone word that is true when non-empty.
static bool parse_term();

// The general grammar over the words from word_index on: terms joined by
// "-a", binding tighter, and "-o".
static bool parse_disjunction()
{
    if (!word_remains())
        missing_argument();
    bool result = false;
    for (;;) {
        bool group = true;
        for (;;) {
            group = parse_term() && group;
            if (!word_remains() || !word_is(word_list[word_index], "-a"))
                break;
            word_index++;
        }
        result = result || group;
        if (!word_remains() || !word_is(word_list[word_index], "-o"))
            return result;
        word_index++;
    }
}

static bool parse_term()
{
    if (!word_remains())
        missing_argument();
    bool negate = false;
    while (word_is(word_list[word_index], "!")) {
        consume_guarded();
        negate = !negate;
    }
    const char *word = word_list[word_index];
    int remaining = word_count - word_index;
    bool value;
    if (word_is(word, "("))
        value = parse_parenthesised();
    else if (remaining >= 4 && word_is(word, "-l") &&
             is_binary_operator(word_list[word_index + 2]))
        value = eval_binary_operator(true);
    else if (remaining >= 3 && is_binary_operator(word_list[word_index + 1]))
        value = eval_binary_operator(false);
    else if (is_operator_shaped(word))
        value = evaluate_unary_or_reject();
    else
        value = consume_non_empty();
    return value != negate;
}

void syntax_error(const char *format, const char *argument)
{
    ensure_locale();
    const char *text = _(format);
    fprintf(stderr, "%s: ", word_list[0]);
    fprintf(stderr, text, argument);
    // Two of the messages carry no line end of their own, and a translation
    // may drop one; every diagnostic is still a whole line.
    size_t length = strlen(text);
    if (length == 0 || text[length - 1] != '\n')
        fputc('\n', stderr);
    fflush(stderr);
    close_stdout();
    exit(2);
}

void consume_guarded()
{
    word_index++;
    if (!word_remains())
        missing_argument();
}
