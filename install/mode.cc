// Compiling and applying permission-mode expressions.
#include "install/mode.h"

#include <stdlib.h>

#include "support/alloc.h"

// Turns a mode text into a list of small records, and later folds that list over an old mode.
// compile_mode_change picks the octal or the symbolic parser by the first character; both give one
// allocated array closed by a change_end record, or null. apply_mode_change walks the records in
// order, and change_bits works out the bits of each from the mode built so far, so a later clause
// sees what earlier ones did.
static constexpr uint32_t all_permission_bits = 07777;
static constexpr uint32_t execute_bits = 0111;

static bool is_operator(char c)
{
    return c == '=' || c == '+' || c == '-';
}

static ModeChange *compile_octal(const char *text)
{
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '7'; text++) {
        value = value * 8 + static_cast<uint32_t>(*text - '0');
        // Checking after each digit keeps value at 4095 * 8 + 7 = 32767 or less, so long input
        // cannot wrap around. Leading zeros are harmless; 10000 stops here at 4096.
        if (value > all_permission_bits)
            return nullptr;
    }
    if (*text != '\0')
        return nullptr;
    ModeChange *changes =
        static_cast<ModeChange *>(array_alloc_or_die(2, sizeof(ModeChange)));
    // The full who_mask makes a number replace all 12 bits and keeps the umask out, which counts
    // only where who_mask is 0.
    changes[0] = {.operator_char = '=',
                  .change_kind = change_plain,
                  .who_mask = all_permission_bits,
                  .perm_bits = value};
    changes[1] = {.operator_char = '\0',
                  .change_kind = change_end,
                  .who_mask = 0,
                  .perm_bits = 0};
    return changes;
}

// The who_mask bits of a who letter, or 0 for any other character.
static uint32_t who_bits(char c)
{
    // Each class owns a special bit besides its rwx: setuid, setgid or sticky. So o+s comes to
    // 06000 & 01007 = 0 and changes nothing.
    switch (c) {
    case 'u':
        return 04700;
    case 'g':
        return 02070;
    case 'o':
        return 01007;
    case 'a':
        return 07777;
    default:
        return 0;
    }
}

// The class a copy letter right after an operator selects, or 0.
static uint32_t class_bits(char c)
{
    switch (c) {
    case 'u':
        return 0700;
    case 'g':
        return 070;
    case 'o':
        return 07;
    default:
        return 0;
    }
}

// Reads the permission letters at *TEXT into CHANGE and moves past them.
static void read_permissions(const char **text, ModeChange *change)
{
    uint32_t bits = 0;
    uint8_t kind = change_plain;
    for (;; (*text)++) {
        switch (**text) {
        case 'r':
            bits |= 0444;
            continue;
        case 'w':
            bits |= 0222;
            continue;
        case 'x':
            bits |= execute_bits;
            continue;
        case 'X':
            // Adds no bits yet, as the outcome depends on the mode at apply time. Other letters
            // still count: wX gives 0222 with this kind.
            kind = change_conditional_x;
            continue;
        case 's':
            bits |= 06000;
            continue;
        case 't':
            bits |= 01000;
            continue;
        default:
            break;
        }
        // Leaves the loop with *text on the first foreign character, for the caller to judge.
        // Reading no letter at all is valid: "a=" gives 0 bits.
        break;
    }
    change->change_kind = kind;
    change->perm_bits = bits;
}

static ModeChange *compile_symbolic(const char *text)
{
    // Each record uses up one operator, so this count, plus one for the end record, is room
    // enough.
    size_t operators = 0;
    for (const char *p = text; *p != '\0'; p++)
        if (is_operator(*p))
            operators++;
    ModeChange *changes = static_cast<ModeChange *>(
        array_alloc_or_die(operators + 1, sizeof(ModeChange)));
    size_t used = 0;
    for (;;) {
        uint32_t who = 0;
        for (; who_bits(*text) != 0; text++)
            who |= who_bits(*text);
        if (!is_operator(*text))
            goto invalid;
        while (is_operator(*text)) {
            ModeChange *change = &changes[used++];
            change->operator_char = *text++;
            change->who_mask = who;
            uint32_t copied = class_bits(*text);
            if (copied != 0) {
                change->change_kind = change_copy_class;
                change->perm_bits = copied;
                text++;
            } else {
                read_permissions(&text, change);
            }
        }
        if (*text == '\0')
            break;
        if (*text != ',')
            goto invalid;
        // Another clause must follow the comma: in "u+x," the next round finds no operator and
        // fails.
        text++;
    }
    changes[used] = {.operator_char = '\0',
                     .change_kind = change_end,
                     .who_mask = 0,
                     .perm_bits = 0};
    return changes;
invalid:
    free(changes);
    return nullptr;
}

ModeChange *compile_mode_change(const char *text)
{
    if (*text >= '0' && *text <= '7')
        return compile_octal(text);
    return compile_symbolic(text);
}

// The bits one change works with, before the who or umask restriction.
static uint32_t change_bits(const ModeChange &change, uint32_t mode)
{
    uint32_t bits = change.perm_bits;
    if (change.change_kind == change_conditional_x &&
        (mode & execute_bits) != 0)
        bits |= execute_bits;
    if (change.change_kind == change_copy_class) {
        // Spreads the chosen class over all three, leaving the who mask to pick the target. For
        // g=u on 0640, v is 0600, bits become 0666, and 02070 cuts them to 060.
        uint32_t v = mode & bits;
        bits = v;
        if ((v & 0444) != 0)
            bits |= 0444;
        if ((v & 0222) != 0)
            bits |= 0222;
        if ((v & execute_bits) != 0)
            bits |= execute_bits;
    }
    return bits;
}

uint32_t apply_mode_change(uint32_t old_mode, const ModeChange *changes,
                           uint32_t umask_value)
{
    uint32_t mode = old_mode & all_permission_bits;
    for (const ModeChange *c = changes; c->change_kind != change_end; c++) {
        uint32_t bits = change_bits(*c, mode);
        bits &= c->who_mask != 0 ? c->who_mask : ~umask_value;
        switch (c->operator_char) {
        case '-':
            mode &= ~bits;
            break;
        case '+':
            mode |= bits;
            break;
        default:
            // With who letters, '=' clears just their bits, so u= turns 04755 into 055; without
            // them it replaces the whole mode.
            mode = c->who_mask != 0 ? (mode & ~c->who_mask) | bits : bits;
            break;
        }
    }
    return mode & all_permission_bits;
}
