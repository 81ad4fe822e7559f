// The unary and binary operators: which words they are and how each form
// consumes its words.
#include "test/operators.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/gettext.h"
#include "test/files.h"
#include "test/grammar.h"
#include "test/integers.h"

// BINARY_EQUAL and BINARY_NOT_EQUAL compare strings unless a length is involved, while BINARY_EQ
// and BINARY_NE always compare integers. That is why the two pairs stay distinct.
enum BinaryOperator {
    BINARY_EQUAL,
    BINARY_NOT_EQUAL,
    BINARY_NEWER,
    BINARY_OLDER,
    BINARY_SAME_FILE,
    BINARY_EQ,
    BINARY_NE,
    BINARY_LT,
    BINARY_LE,
    BINARY_GT,
    BINARY_GE,
};

// Ties a word to its operator. length_refused is null for the operators that accept a length, and
// compare_files passes it on without a check, so a new file operator needs a message here.
struct BinaryWord {
    const char *word;
    BinaryOperator op;
    const char *length_refused; // for the file operators
};

static constexpr BinaryWord binary_words[] = {
    {"=", BINARY_EQUAL, nullptr},
    {"!=", BINARY_NOT_EQUAL, nullptr},
    {"-nt", BINARY_NEWER, N_("-nt does not accept -l\n")},
    {"-ot", BINARY_OLDER, N_("-ot does not accept -l\n")},
    {"-ef", BINARY_SAME_FILE, N_("-ef does not accept -l\n")},
    {"-eq", BINARY_EQ, nullptr},
    {"-ne", BINARY_NE, nullptr},
    {"-lt", BINARY_LT, nullptr},
    {"-le", BINARY_LE, nullptr},
    {"-gt", BINARY_GT, nullptr},
    {"-ge", BINARY_GE, nullptr},
};

// A letter added here is recognised at once, and test_unary hands it to test_file unless it gets a
// case of its own there.
static constexpr char unary_letters[] = "abcdefghknoprstuwxzGLNOS";

// Returns the table entry, or null when nothing matches. A null word is accepted because the word
// list may end where an operator is looked for.
static const BinaryWord *find_binary_operator(const char *word)
{
    if (word != nullptr)
        for (const BinaryWord &b : binary_words)
            if (strcmp(word, b.word) == 0)
                return &b;
    return nullptr;
}

// -t: a descriptor number that does not fit an int names no descriptor.
static bool is_terminal(const char *operand)
{
    // A malformed operand ends the process here, so strtol sees a valid number, at most followed
    // by blanks, where it stops.
    const char *text = validate_integer(operand);
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long fd = strtol(text, nullptr, 10);
    // The range is checked before the cast: 2147483648 may fit a long, yet it is one more than a
    // 32-bit int can hold.
    if (errno == ERANGE || fd < 0 || fd > INT_MAX)
        return false;
    return isatty(static_cast<int>(fd)) != 0;
}

static bool test_unary(char letter, const char *operand)
{
    switch (letter) {
    case 'n':
        return operand[0] != '\0';
    case 'z':
        return operand[0] == '\0';
    case 't':
        return is_terminal(operand);
    case 'o':
        // A standalone program has no shell options to ask about.
        return false;
    default:
        return test_file(letter, operand);
    }
}

// The integer text of one operand: its length for the length form,
// otherwise the validated word.
static const char *integer_operand(const char *word, bool is_length,
                                   char *buffer)
{
    // strlen counts bytes, not characters. The returned text lies inside buffer here and inside
    // word otherwise, so the caller must keep both alive while using it.
    if (is_length)
        return length_to_text(strlen(word), buffer);
    return validate_integer(word);
}

static bool compare_integers(BinaryOperator op, const char *left,
                             bool left_is_length, const char *right,
                             bool right_is_length)
{
    // Each side has its own buffer because both texts are still in use when they are compared;
    // with a shared one, the second length would overwrite the first.
    char left_buffer[LENGTH_BUFFER_SIZE];
    char right_buffer[LENGTH_BUFFER_SIZE];
    // The left operand first, so that it is the one named when both are bad.
    const char *a = integer_operand(left, left_is_length, left_buffer);
    const char *b = integer_operand(right, right_is_length, right_buffer);
    int cmp = compare_integer_text(a, b);
    // The string operators arrive here only when at least one side is a length, and then mean the
    // same as -eq and -ne. The file operators are dispatched earlier, so they end in abort.
    switch (op) {
    case BINARY_EQUAL:
    case BINARY_EQ:
        return cmp == 0;
    case BINARY_NOT_EQUAL:
    case BINARY_NE:
        return cmp != 0;
    case BINARY_LT:
        return cmp < 0;
    case BINARY_LE:
        return cmp <= 0;
    case BINARY_GT:
        return cmp > 0;
    case BINARY_GE:
        return cmp >= 0;
    default:
        abort();
    }
}

static bool compare_files(const BinaryWord &b, const char *left,
                          const char *right, bool has_length)
{
    // syntax_error does not return, so neither file is examined once a length was given.
    if (has_length)
        syntax_error(b.length_refused, nullptr);
    switch (b.op) {
    case BINARY_NEWER:
        return is_newer_file(left, right);
    case BINARY_OLDER:
        // Left is older exactly when right is newer, so the swapped operands reuse the same test.
        return is_newer_file(right, left);
    default:
        return is_same_file(left, right);
    }
}

bool is_unary_operator(const char *word)
{
    // The checks run left to right so that no byte past the terminator is read. The test of
    // word[1] also keeps a lone "-" out, since strchr would find the terminator of unary_letters.
    return word[0] == '-' && word[1] != '\0' && word[2] == '\0' &&
           strchr(unary_letters, word[1]) != nullptr;
}

bool is_binary_operator(const char *word)
{
    return find_binary_operator(word) != nullptr;
}

bool eval_unary_operator()
{
    // The letter is read first because consume_guarded moves word_index on to the operand, which
    // is then taken from there.
    char letter = word_list[word_index][1];
    consume_guarded();
    const char *operand = word_list[word_index++];
    return test_unary(letter, operand);
}

bool eval_binary_operator(bool left_is_length)
{
    if (left_is_length)
        word_index++;
    int left = word_index;
    int op_index = left + 1;
    // The caller must already know that a binary operator stands here; the assertion states that
    // precondition.
    const BinaryWord *b = find_binary_operator(word_list[op_index]);
    assert(b != nullptr);
    // A "-l" counts as a length only if a word follows it. In "3 -eq -l abc" op_index is 1 and 3 <
    // 4, so right becomes 3 and word_index 4; in "a = -l" 3 < 3 fails and "-l" is a plain string.
    bool right_is_length =
        op_index + 2 < word_count && strcmp(word_list[op_index + 1], "-l") == 0;
    int right = right_is_length ? op_index + 2 : op_index + 1;
    word_index = right + 1;
    const char *l = word_list[left];
    const char *r = word_list[right];
    switch (b->op) {
    case BINARY_NEWER:
    case BINARY_OLDER:
    case BINARY_SAME_FILE:
        return compare_files(*b, l, r, left_is_length || right_is_length);
    // Without lengths, one expression serves both operators: for "a != b" the strings differ and
    // the operator is not BINARY_EQUAL, so false == false gives true.
    case BINARY_EQUAL:
    case BINARY_NOT_EQUAL:
        // With a length on either side the comparison is of numbers.
        if (!left_is_length && !right_is_length)
            return (strcmp(l, r) == 0) == (b->op == BINARY_EQUAL);
        break;
    default:
        break;
    }
    return compare_integers(b->op, l, left_is_length, r, right_is_length);
}
