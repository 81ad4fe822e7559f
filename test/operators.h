// Recognition and evaluation of the unary and binary operators.
#pragma once

// WORD is "-" followed by one of the unary operator letters, and no more.
bool is_unary_operator(const char *word);

// WORD is one of the eleven binary operators; WORD may be null.
bool is_binary_operator(const char *word);

// Evaluates the unary form at word_index (the operator word) and leaves
// word_index after its operand. A missing operand or a malformed -t operand
// ends the process through syntax_error.
bool eval_unary_operator();

// Evaluates the binary form at word_index: at the "-l" when LEFT_IS_LENGTH,
// otherwise at the left operand; a "-l" after the operator makes the right
// operand a length too. Leaves word_index after the form. Malformed
// integers and a length with a file operator end the process.
bool eval_binary_operator(bool left_is_length);
