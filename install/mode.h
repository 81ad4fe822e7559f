// Permission modes given as octal numbers or symbolic expressions.
#pragma once

#include <stdint.h>

// Kinds of change; change_end closes a compiled list.
constexpr uint8_t change_end = 0;
// perm_bits are the bits.
constexpr uint8_t change_plain = 1;
// As change_plain, plus execute for all when the mode built so far has any
// execute bit.
constexpr uint8_t change_conditional_x = 2;
// perm_bits select one class (0700, 070 or 07) of the mode built so far,
// whose read, write and execute bits are copied.
constexpr uint8_t change_copy_class = 3;

// One element of a compiled mode expression.
struct ModeChange {
    char operator_char; // '=', '+' or '-'
    uint8_t change_kind;
    uint32_t who_mask; // bits the who letters select; 0 without any
    uint32_t perm_bits;
};

// Compiles TEXT into a list of changes ended by a change_end record, one
// block that the caller frees. Returns null when TEXT is not a valid mode
// expression; prints nothing.
ModeChange *compile_mode_change(const char *text);

// The 12 permission bits that CHANGES make of OLD_MODE. UMASK_VALUE limits
// the changes that name no who letter.
uint32_t apply_mode_change(uint32_t old_mode, const ModeChange *changes,
                           uint32_t umask_value);
