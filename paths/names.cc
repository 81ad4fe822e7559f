// Splitting and joining file names as strings, without the file system.
#include "paths/names.h"

#include <string.h>

#include "support/alloc.h"

const char *last_component(const char *name)
{
    return last_component_sized(name, strlen(name));
}

const char *last_component_sized(const char *name, size_t length)
{
    // From the end, so that a long directory part is only measured.
    const char *end = name + length;
    const char *p = end;
    while (p > name && p[-1] == '/')
        p--;
    // Nothing but slashes: the last one is the root.
    if (p == name)
        return *name == '\0' ? name : end - 1;
    while (p > name && p[-1] != '/')
        p--;
    return p;
}

size_t base_length(const char *base)
{
    size_t n = strlen(base);
    while (n > 1 && base[n - 1] == '/')
        n--;
    return n;
}

size_t dir_length(const char *name)
{
    size_t n = last_component(name) - name;
    while (n > 0 && name[n - 1] == '/')
        n--;
    if (n == 0)
        return name[0] == '/' ? 1 : 0;
    return n;
}

char *dir_name_of(const char *name)
{
    size_t n = dir_length(name);
    char *dir = static_cast<char *>(alloc_or_die(n == 0 ? 2 : n + 1));
    if (n == 0) {
        dir[0] = '.';
        n = 1;
    } else {
        memcpy(dir, name, n);
    }
    dir[n] = '\0';
    return dir;
}

char *concat_file_name(const char *dir, const char *file)
{
    const char *base = last_component(dir);
    size_t m = base_length(base);
    size_t dir_part = (base - dir) + m;
    // A root directory already ends in its slash; an empty one takes none.
    bool separator = m != 0 && dir[dir_part - 1] != '/';
    while (*file == '/')
        file++;
    size_t file_part = strlen(file);
    char *joined =
        static_cast<char *>(alloc_or_die(dir_part + separator + file_part + 1));
    char *p = joined;
    memcpy(p, dir, dir_part);
    p += dir_part;
    if (separator)
        *p++ = '/';
    memcpy(p, file, file_part + 1);
    return joined;
}

char *join_last_component(const char *prefix, size_t prefix_length,
                          const char *base, const char **last)
{
    while (*base == '/')
        base++;
    size_t length = strlen(base);
    char *joined =
        static_cast<char *>(alloc_or_die(prefix_length + length + 1));
    memcpy(joined, prefix, prefix_length);
    memcpy(joined + prefix_length, base, length + 1);
    // PREFIX is empty or ends in a slash, so BASE starts the last component
    // unless it is nothing but slashes.
    *last = length != 0 ? joined + prefix_length : last_component(joined);
    return joined;
}

bool trim_trailing_slashes(char *name)
{
    char *base = name + (last_component(name) - name);
    char *end = base + base_length(base);
    bool trimmed = *end != '\0';
    *end = '\0';
    return trimmed;
}
