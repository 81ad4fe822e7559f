// Allocation that never returns failure: exhaustion ends the process.
#pragma once

#include <stddef.h>

// Reports "memory exhausted" and exits with exit_failure.
[[noreturn]] void memory_exhausted();

// SIZE uninitialised bytes; null only for a size of 0.
void *alloc_or_die(size_t size);

// Resizes BLOCK (null allocates afresh), keeping the contents up to the
// smaller size; null only for a size of 0.
void *realloc_or_die(void *block, size_t size);

// Room for COUNT elements of ELEMENT_SIZE bytes (a positive constant); an
// overflowing product counts as exhaustion.
void *array_alloc_or_die(size_t count, size_t element_size);

// BLOCK resized for COUNT elements; pass count 2 and the current size as
// ELEMENT_SIZE to double a buffer.
void *array_realloc_or_die(void *block, size_t count, size_t element_size);

// A new block holding a copy of SIZE bytes of SOURCE.
void *memdup_or_die(const void *source, size_t size);

// A new copy of STRING, terminator included.
char *strdup_or_die(const char *string);
