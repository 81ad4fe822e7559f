// Allocation that never returns failure: exhaustion ends the process.
#include "support/alloc.h"

#include <error.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "support/diagnostics.h"
#include "support/gettext.h"

// Wraps malloc and realloc so that a null result for a nonzero request ends the process through
// memory_exhausted, while null for a zero request is passed back. The array forms check the
// product before multiplying.
void memory_exhausted()
{
    error(exit_failure, 0, "%s", _("memory exhausted"));
    abort(); // error() does not return for a non-zero status
}

void *alloc_or_die(size_t size)
{
    void *block = malloc(size);
    if (block == nullptr && size != 0)
        memory_exhausted();
    return block;
}

void *realloc_or_die(void *block, size_t size)
{
    void *resized = realloc(block, size);
    // realloc to 0 may free the block and return null, which is no failure.
    if (resized == nullptr && size != 0)
        memory_exhausted();
    return resized;
}

void *array_alloc_or_die(size_t count, size_t element_size)
{
    if (count > SIZE_MAX / element_size)
        memory_exhausted();
    void *block = malloc(count * element_size);
    if (block == nullptr && count != 0)
        memory_exhausted();
    return block;
}

void *array_realloc_or_die(void *block, size_t count, size_t element_size)
{
    // Dividing avoids the overflow itself: doubling a buffer larger than SIZE_MAX / 2 gives a
    // quotient of 1, and count 2 is refused. ELEMENT_SIZE must not be 0.
    if (count > SIZE_MAX / element_size)
        memory_exhausted();
    void *resized = realloc(block, count * element_size);
    if (resized == nullptr && count != 0)
        memory_exhausted();
    return resized;
}

void *memdup_or_die(const void *source, size_t size)
{
    void *block = alloc_or_die(size);
    // block may be null here, which memcpy does not accept even for 0 bytes.
    if (size != 0)
        memcpy(block, source, size);
    return block;
}

char *strdup_or_die(const char *string)
{
    return static_cast<char *>(memdup_or_die(string, strlen(string) + 1));
}
