// Quoting of names for diagnostics, in numbered slots.
#include "support/quote.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/gettext.h"

static char first_slot_buffer[256];
static QuoteSlot first_slot = {sizeof first_slot_buffer, first_slot_buffer};
static QuoteSlot *slot_table = &first_slot;
static unsigned int slot_count = 1;

// Output cursor that stores only what fits but counts everything.
struct Emitter {
    char *buffer;
    size_t size;
    size_t count;
};

static void emit(Emitter &out, char byte)
{
    if (out.count < out.size)
        out.buffer[out.count] = byte;
    out.count++;
}

static void emit_text(Emitter &out, const char *text)
{
    for (; *text != '\0'; text++)
        emit(out, *text);
}

static void emit_octal(Emitter &out, unsigned char byte)
{
    emit(out, '\\');
    emit(out, static_cast<char>('0' + (byte >> 6)));
    emit(out, static_cast<char>('0' + ((byte >> 3) & 7)));
    emit(out, static_cast<char>('0' + (byte & 7)));
}

static bool starts_with(const char *name, const char *prefix)
{
    for (; *prefix != '\0'; name++, prefix++)
        if (*name != *prefix)
            return false;
    return true;
}

// The letter of a one-letter escape for BYTE, or 0 when it has none.
static char escape_letter(unsigned char byte)
{
    switch (byte) {
    case '\a':
        return 'a';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\v':
        return 'v';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case '\\':
        return '\\';
    default:
        return 0;
    }
}

// Bytes that may begin a character the locale decides about.
static bool needs_character_rule(unsigned char byte)
{
    return (byte >= 1 && byte <= 6) || (byte >= 14 && byte <= 31) ||
           byte == '@' || byte >= 127;
}

// Measures the character at NAME, which has LEFT bytes before its end:
// stores in *PRINTABLE whether it may be shown as it is and returns the bytes
// it takes (0 when the very first conversion failed). LEFT comes from the
// caller so that quoting stays linear in the length of the name.
static size_t measure_character(const char *name, size_t left, bool single_byte,
                                bool *printable)
{
    if (single_byte) {
        *printable = isprint(static_cast<unsigned char>(*name)) != 0;
        return 1;
    }
    size_t taken = 0;
    mbstate_t state = {};
    *printable = true;
    do {
        wchar_t wc;
        size_t n = mbrtowc(&wc, name + taken, left - taken, &state);
        if (n == 0)
            break;
        if (n == static_cast<size_t>(-1)) {
            *printable = false;
            break;
        }
        if (n == static_cast<size_t>(-2)) {
            *printable = false;
            taken = left;
            break;
        }
        if (!iswprint(static_cast<wint_t>(wc)))
            *printable = false;
        taken += n;
    } while (!mbsinit(&state));
    return taken;
}

// Bytes the library refused as the start of a character even with nothing
// after them: no following bytes can make them one, so later occurrences in
// the same name are escaped without converting again. A name made of such
// bytes then costs about what an ASCII name does.
struct RefusedBytes {
    uint64_t bits[4];
};

static bool is_refused(const RefusedBytes &refused, unsigned char byte)
{
    return (refused.bits[byte >> 6] >> (byte & 63) & 1) != 0;
}

// Notes BYTE in REFUSED when a conversion of BYTE alone is an encoding
// error rather than an incomplete character.
static void note_if_refused_alone(RefusedBytes &refused, char byte)
{
    mbstate_t state = {};
    wchar_t wc;
    if (mbrtowc(&wc, &byte, 1, &state) == static_cast<size_t>(-1)) {
        unsigned char b = static_cast<unsigned char>(byte);
        refused.bits[b >> 6] |= UINT64_C(1) << (b & 63);
    }
}

static size_t quote_walk(Emitter &out, const char *name)
{
    const char *open_mark = _("`");
    const char *close_mark = _("'");
    emit_text(out, open_mark);
    bool single_byte = MB_CUR_MAX == 1;
    size_t length = strlen(name);
    RefusedBytes refused = {};
    size_t i = 0;
    while (name[i] != '\0') {
        if (*close_mark != '\0' && starts_with(name + i, close_mark))
            emit(out, '\\');
        unsigned char c = static_cast<unsigned char>(name[i]);
        char letter = escape_letter(c);
        if (letter != 0) {
            emit(out, '\\');
            emit(out, letter);
            i++;
            continue;
        }
        if (!needs_character_rule(c)) {
            emit(out, static_cast<char>(c));
            i++;
            continue;
        }
        if (is_refused(refused, c)) {
            emit_octal(out, c);
            i++;
            continue;
        }
        bool printable;
        size_t m =
            measure_character(name + i, length - i, single_byte, &printable);
        if (m == 0 && !single_byte)
            note_if_refused_alone(refused, name[i]);
        if (!printable) {
            size_t bytes = m == 0 ? 1 : m;
            for (size_t k = 0; k < bytes; k++)
                emit_octal(out, static_cast<unsigned char>(name[i + k]));
            i += bytes;
        } else if (m <= 1) {
            emit(out, static_cast<char>(c));
            i++;
        } else {
            for (size_t k = 0; k < m; k++)
                emit(out, name[i + k]);
            i += m;
        }
    }
    emit_text(out, close_mark);
    if (out.count < out.size)
        out.buffer[out.count] = '\0';
    return out.count;
}

size_t quote_into_buffer(char *buffer, size_t size, const char *name)
{
    int saved_errno = errno;
    ensure_locale(); // the marks and the character rules come from it
    Emitter out = {buffer, size, 0};
    size_t length = quote_walk(out, name);
    errno = saved_errno;
    return length;
}

const char *quote_name_n(unsigned int n, const char *name)
{
    int saved_errno = errno;
    if (n >= slot_count) {
        // The count, n + 1, must fit slot_count as well as the address space.
        if (n == UINT_MAX ||
            n + static_cast<size_t>(1) > SIZE_MAX / sizeof(QuoteSlot))
            memory_exhausted();
        if (slot_table == &first_slot) {
            slot_table =
                static_cast<QuoteSlot *>(alloc_or_die(sizeof(QuoteSlot)));
            *slot_table = first_slot;
        }
        slot_table = static_cast<QuoteSlot *>(realloc_or_die(
            slot_table, (n + static_cast<size_t>(1)) * sizeof(QuoteSlot)));
        for (unsigned int k = slot_count; k <= n; k++)
            slot_table[k] = QuoteSlot{0, nullptr};
        slot_count = n + 1;
    }
    QuoteSlot &slot = slot_table[n];
    size_t length = quote_into_buffer(slot.text, slot.capacity, name);
    if (length >= slot.capacity) {
        slot.capacity = length + 1;
        if (slot.text != first_slot_buffer)
            free(slot.text);
        slot.text = static_cast<char *>(alloc_or_die(slot.capacity));
        quote_into_buffer(slot.text, slot.capacity, name);
    }
    errno = saved_errno;
    return slot.text;
}

const char *quote_name(const char *name)
{
    return quote_name_n(0, name);
}
