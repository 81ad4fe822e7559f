// SHA-256 digests of open files, computed by the message-digest library,
// which is loaded only when a digest is first wanted: linked in, it would
// cost every run its mapping and binding at start-up.
#include "hash/digest.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "config.h"
#if HAVE_LIBMD
#include <sha2.h>
#endif

const char *digest_library_name()
{
    return LIBMD_SONAME;
}

#if HAVE_LIBMD

// Read at once: large enough that the calls cost little beside hashing.
static constexpr size_t chunk_size = size_t{64} * 1024;

using InitFunction = decltype(&SHA256Init);
using UpdateFunction = decltype(&SHA256Update);
using EndFunction = decltype(&SHA256End);

// The function NAME of LIBRARY as a pointer of type F, or null.
template <typename F>
static F find_function(const DigestLibrary &library, const char *name)
{
    // The loader gives every symbol as a data pointer; POSIX makes it
    // convertible to the function's type.
    return reinterpret_cast<F>(dlsym(library.handle, name));
}

DigestLoad load_digest_library(DigestLibrary *library, const char **why)
{
    if (library->handle != nullptr)
        return DIGESTS_LOADED;
    void *handle = dlopen(LIBMD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        *why = reason != nullptr ? reason : "no reason given";
        return DIGESTS_NOT_LOADED;
    }
    DigestLibrary found = {.handle = handle};
    if (find_function<InitFunction>(found, "SHA256Init") == nullptr ||
        find_function<UpdateFunction>(found, "SHA256Update") == nullptr ||
        find_function<EndFunction>(found, "SHA256End") == nullptr) {
        const char *reason = dlerror();
        *why = reason != nullptr ? reason : "no reason given";
        // Left loaded: closing it would cost every run one more function
        // to bind at start-up, for a library that stays until exit anyway.
        return DIGESTS_NOT_LOADED;
    }
    *library = found;
    return DIGESTS_LOADED;
}

int sha256_of_file(const DigestLibrary &library, int fd, Sha256Text *digest)
{
    auto init = find_function<InitFunction>(library, "SHA256Init");
    auto update = find_function<UpdateFunction>(library, "SHA256Update");
    auto end = find_function<EndFunction>(library, "SHA256End");
    SHA2_CTX context;
    init(&context);
    uint8_t buffer[chunk_size];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        update(&context, buffer, static_cast<size_t>(n));
    }
    static_assert(sizeof digest->text == SHA256_DIGEST_STRING_LENGTH);
    end(&context, digest->text);
    return 0;
}

#else

DigestLoad load_digest_library(DigestLibrary *, const char **)
{
    return DIGESTS_NOT_BUILT;
}

int sha256_of_file(const DigestLibrary &, int, Sha256Text *)
{
    // Nothing can be loaded, so a caller that gets here skipped the load.
    abort();
}

#endif
