// Fuzzes the file-name helpers: the directory part, the separating slashes
// and the last component make up the name, and joining them again names
// the same file.
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "paths/names.h"

// NAME with every run of slashes made one slash.
static std::string collapse(const std::string &name)
{
    std::string out;
    for (char c : name)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    return out;
}

static bool only_slashes(const std::string &s)
{
    return !s.empty() && s.find_first_not_of('/') == s.npos;
}

static std::string joined(const char *dir, const char *file)
{
    char *j = concat_file_name(dir, file);
    std::string result = j;
    free(j);
    return result;
}

static void check_split(const std::string &name)
{
    const char *s = name.c_str();
    const char *last = last_component(s);
    size_t at = last - s, d = dir_length(s);
    std::string base = last;
    size_t b = base_length(last);
    FUZZ_CHECK(at <= name.size() && (d <= at || only_slashes(name)));
    FUZZ_CHECK(b <= base.size() && (base.empty() || b >= 1));
    // name = directory part, slashes, last component, trailing slashes.
    if (!only_slashes(name)) {
        FUZZ_CHECK(name.find_first_not_of('/', d) == at || base.empty());
        FUZZ_CHECK(base.substr(0, b).find('/') == std::string::npos);
        FUZZ_CHECK(only_slashes(base.substr(b)) || b == base.size());
        FUZZ_CHECK(d == 0 || s[d - 1] != '/' || d == 1);
    } else {
        FUZZ_CHECK(at == name.size() - 1 && d == 1 && b == 1);
    }

    char *dir = dir_name_of(s);
    FUZZ_CHECK(d == 0 ? strcmp(dir, ".") == 0
                      : std::string(dir) == name.substr(0, d));
    // Joining the parts again names the same file.
    std::string again = joined(dir, last);
    free(dir);
    FUZZ_CHECK(collapse(again) == collapse(d == 0 ? "./" + name : name));

    std::string trimmed = name;
    bool cut = trim_trailing_slashes(trimmed.data());
    trimmed.resize(strlen(trimmed.c_str()));
    std::string want = name;
    if (!only_slashes(name))
        while (!want.empty() && want.back() == '/')
            want.pop_back();
    FUZZ_CHECK(trimmed == want && cut == (want != name));
}

// concat_file_name written from its contract.
static std::string model_concat(const std::string &dir, std::string file)
{
    std::string part = dir;
    if (!only_slashes(part))
        while (!part.empty() && part.back() == '/')
            part.pop_back();
    bool separator = !part.empty() && part.back() != '/';
    file.erase(0, file.find_first_not_of('/') == file.npos
                      ? file.size()
                      : file.find_first_not_of('/'));
    return part + (separator ? "/" : "") + file;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = split_words(data, size);
    check_split(words[0]);
    if (words.size() >= 2) {
        const char *dir = words[0].c_str();
        FUZZ_CHECK(joined(dir, words[1].c_str()) ==
                   model_concat(words[0], words[1]));
        // Joined from a prefix made once, as concat_file_name joins.
        char *prefix = concat_file_name(dir, "");
        const char *base = last_component(words[1].c_str());
        const char *last;
        char *j = join_last_component(prefix, strlen(prefix), base, &last);
        FUZZ_CHECK(j == joined(dir, base) && last == last_component(j));
        free(j);
        free(prefix);
    }
    return 0;
}
