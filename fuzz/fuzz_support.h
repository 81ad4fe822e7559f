// Helpers the fuzz targets share: splitting an input into words and
// catching what a target writes to standard error.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

// The input cut at each NUL byte; a trailing NUL ends the last word.
inline std::vector<std::string> split_words(const uint8_t *data, size_t size)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size == 0 || data[size - 1] != '\0')
        words.push_back(word);
    return words;
}

// The input up to its first NUL byte, as the C string a caller would pass.
inline std::string first_word(const uint8_t *data, size_t size)
{
    size_t n = 0;
    while (n < size && data[n] != '\0')
        n++;
    return std::string(reinterpret_cast<const char *>(data), n);
}

// Stops the fuzzer with a message naming the broken property; the input
// is saved as a crash.
[[noreturn]] inline void fuzz_fail(const char *what)
{
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

#define FUZZ_CHECK(condition)                                                  \
    do {                                                                       \
        if (!(condition))                                                      \
            fuzz_fail(#condition);                                             \
    } while (0)

// Sends standard error to memory until finish(), which returns the text.
// libFuzzer's own reports use stderr as well, so the swap lasts one call.
struct StderrCapture {
    FILE *saved = stderr;
    char *text = nullptr;
    size_t length = 0;
    StderrCapture()
    {
        FILE *memory = open_memstream(&text, &length);
        if (memory == nullptr)
            abort();
        stderr = memory;
    }
    std::string finish()
    {
        fclose(stderr);
        stderr = saved;
        std::string result(text, length);
        free(text);
        text = nullptr;
        return result;
    }
    ~StderrCapture()
    {
        if (stderr != saved)
            finish();
    }
};
