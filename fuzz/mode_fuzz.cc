// Fuzzes mode expressions: whatever compiles applies to any mode without
// going past the 12 permission bits, and octal texts mean their value.
#include <stdio.h>

#include "fuzz/fuzz_support.h"
#include "install/mode.h"

static void check_octal_text(const char *text, uint32_t mode)
{
    ModeChange *changes = compile_mode_change(text);
    FUZZ_CHECK(changes != nullptr);
    for (uint32_t old_mode : {0u, 07777u, 0644u})
        FUZZ_CHECK(apply_mode_change(old_mode, changes, 022) == mode);
    free(changes);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text = first_word(data, size);
    uint32_t seed = size >= 2 ? data[0] | data[1] << 8 : 0;
    if (ModeChange *changes = compile_mode_change(text.c_str())) {
        for (uint32_t old_mode : {0u, 07777u, 0755u, seed, ~seed})
            for (uint32_t umask_value : {0u, 022u, 07777u, seed >> 4})
                FUZZ_CHECK(apply_mode_change(old_mode, changes, umask_value) <=
                           07777);
        free(changes);
    }

    // A text of octal digits is valid exactly when its value fits.
    if (!text.empty() && text.find_first_not_of("01234567") == text.npos) {
        uint64_t value = 0;
        bool fits = true;
        for (char c : text) {
            value = value * 8 + static_cast<uint64_t>(c - '0');
            fits = fits && value <= 07777;
        }
        if (fits) {
            check_octal_text(text.c_str(), static_cast<uint32_t>(value));
        } else {
            ModeChange *changes = compile_mode_change(text.c_str());
            FUZZ_CHECK(changes == nullptr);
        }
    }

    // Printing a mode in octal and compiling the text gives the mode back.
    uint32_t mode = seed & 07777;
    char octal[16];
    snprintf(octal, sizeof octal, "%o", mode);
    check_octal_text(octal, mode);
    snprintf(octal, sizeof octal, "%06o", mode);
    check_octal_text(octal, mode);
    return 0;
}
