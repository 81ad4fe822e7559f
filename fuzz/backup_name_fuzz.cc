// Fuzzes backup names against a model: the input gives the method, the
// directory's name limit, the file name, the suffix and the directory's
// entries. The link replaces the listing and limit calls (--wrap) so that
// the listing comes from the input; the program itself reads the real ones.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "backup/backup_name.h"
#include "fuzz/fuzz_support.h"

// The listing the names below keep, as one run would.
static BackupListing kept_listing;

extern "C" {
DIR *__real_fdopendir(int fd);
dirent *__real_readdir(DIR *dir);
void __real_rewinddir(DIR *dir);
int __real_closedir(DIR *dir);
long __real_pathconf(const char *name, int what);
long __real_fpathconf(int fd, int what);
}

// What the fake directory holds while backup_file_name runs.
struct FakeDirectory {
    bool active;
    bool opens;
    std::vector<std::string> entries; // a leading \1 means inode 0
    size_t next;
    int open_count;
    int fd;        // the descriptor the listing was opened on
    long name_max; // -1: no limit; 0: the query fails
    dirent entry;
};
static FakeDirectory fake;
static char fake_handle;

extern "C" DIR *__wrap_fdopendir(int fd)
{
    if (!fake.active)
        return __real_fdopendir(fd);
    if (!fake.opens) {
        errno = EACCES;
        return nullptr;
    }
    FUZZ_CHECK(fake.open_count == 0);
    fake.open_count++;
    fake.fd = fd;
    fake.next = 0;
    return reinterpret_cast<DIR *>(&fake_handle);
}

extern "C" dirent *__wrap_readdir(DIR *dir)
{
    if (dir != reinterpret_cast<DIR *>(&fake_handle))
        return __real_readdir(dir);
    if (fake.next == fake.entries.size())
        return nullptr;
    const std::string &e = fake.entries[fake.next++];
    bool no_inode = !e.empty() && e[0] == '\1';
    std::string name = e.substr(no_inode);
    name.resize(std::min(name.size(), sizeof fake.entry.d_name - 1));
    fake.entry.d_ino = no_inode ? 0 : 1000 + fake.next;
    memcpy(fake.entry.d_name, name.c_str(), name.size() + 1);
    return &fake.entry;
}

extern "C" void __wrap_rewinddir(DIR *dir)
{
    if (dir != reinterpret_cast<DIR *>(&fake_handle))
        return __real_rewinddir(dir);
    fake.next = 0;
}

extern "C" int __wrap_closedir(DIR *dir)
{
    if (dir != reinterpret_cast<DIR *>(&fake_handle))
        return __real_closedir(dir);
    fake.open_count--;
    return close(fake.fd);
}

static long fake_name_max()
{
    if (fake.name_max == 0) {
        errno = EIO;
        return -1;
    }
    if (fake.name_max < 0)
        errno = 0;
    return fake.name_max;
}

extern "C" long __wrap_pathconf(const char *name, int what)
{
    if (!fake.active)
        return __real_pathconf(name, what);
    FUZZ_CHECK(what == _PC_NAME_MAX && strcmp(name, ".") == 0);
    return fake_name_max();
}

extern "C" long __wrap_fpathconf(int fd, int what)
{
    if (!fake.active)
        return __real_fpathconf(fd, what);
    FUZZ_CHECK(what == _PC_NAME_MAX);
    return fake_name_max();
}

// The digits of N plus one.
static std::string successor(std::string n)
{
    size_t i = n.size();
    while (i > 0 && n[i - 1] == '9')
        n[--i] = '0';
    if (i == 0)
        return "1" + n;
    n[i - 1]++;
    return n;
}

// The number in ENTRY when it names a numbered backup of BASE, else "".
static std::string backup_number(const std::string &entry,
                                 const std::string &base)
{
    if (entry.compare(0, base.size(), base) != 0 ||
        entry.compare(base.size(), 2, ".~") != 0 || entry.back() != '~')
        return "";
    std::string digits = entry.substr(base.size() + 2);
    if (digits.empty())
        return "";
    digits.pop_back();
    if (digits.empty() || digits[0] < '1' || digits[0] > '9' ||
        digits.find_first_not_of("0123456789") != digits.npos)
        return "";
    return digits;
}

// Shortens the last component of NAME as a directory with the fake name
// limit requires; B is the length of the file's own last component.
// *CUT tells whether it did.
static std::string fit(std::string name, size_t b, bool *cut)
{
    *cut = false;
    size_t end = name.size();
    while (end > 1 && name[end - 1] == '/')
        end--;
    size_t slash = name.find_last_of('/', end - 1);
    size_t start = slash == name.npos ? 0 : slash + 1;
    if (start == end) // nothing but slashes: the last one counts 1
        start = end - 1;
    size_t c = end - start;
    if (c <= 14 || fake.name_max < 0)
        return name;
    size_t limit = fake.name_max == 0 ? 255 : fake.name_max;
    if (c <= limit)
        return name;
    size_t k = b < limit ? b : limit - 1;
    *cut = true;
    return name.substr(0, start + k) + "~";
}

// The expected name, or "" for none (a numbered name that does not fit);
// *NUMBERED whether it is a numbered one.
static std::string model(const std::string &file, const std::string &suffix,
                         BackupMethod method, bool *numbered)
{
    size_t slash = file.find_last_of('/');
    std::string base = slash == file.npos ? file : file.substr(slash + 1);
    bool cut;
    *numbered = false;
    if (method == BACKUP_SIMPLE)
        return fit(file + suffix, base.size(), &cut);
    std::string highest;
    if (fake.opens)
        for (const std::string &e : fake.entries) {
            if (!e.empty() && e[0] == '\1')
                continue;
            std::string n = backup_number(e.substr(0, 255), base);
            if (n.size() > highest.size() ||
                (n.size() == highest.size() && n > highest))
                highest = n;
        }
    if (highest.empty()) {
        std::string name =
            fit(method == numbered_backups ? file + ".~1~" : file + suffix,
                base.size(), &cut);
        *numbered = method == numbered_backups;
        return *numbered && cut ? "" : name;
    }
    std::string next = successor(highest);
    std::string name = file + ".~" + next + "~";
    *numbered = true;
    if (next.size() == highest.size())
        return name;
    name = fit(name, base.size(), &cut);
    return cut ? "" : name;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    std::vector<std::string> words = split_words(data + 2, size - 2);
    std::string file = words[0];
    // The copy engine never names a file with a trailing slash.
    if (!file.empty() && file.back() == '/')
        return 0;
    std::string suffix = words.size() > 1 ? words[1] : "~";
    BackupMethod method = static_cast<BackupMethod>(1 + data[0] % 3);
    static constexpr long limits[] = {-1, 0, 14, 15, 20, 255, 1, 2};
    fake = {};
    fake.opens = (data[0] & 0x80) == 0;
    fake.name_max = data[1] < 8 ? limits[data[1]] : data[1];
    if (words.size() > 2)
        fake.entries.assign(words.begin() + 2, words.end());
    // A name with a directory part lies in a directory the caller holds;
    // any real one serves, since the listing comes from the input.
    static int held = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(held >= 0);
    int dir_fd = file.find('/') == file.npos ? AT_FDCWD : held;

    simple_backup_suffix = suffix.c_str();
    fake.active = true;
    bool numbered;
    char *name = backup_file_name(&kept_listing, dir_fd, file.c_str(), method,
                                  &numbered);
    int failure = errno;
    forget_backup_listing(&kept_listing);
    fake.active = false;
    simple_backup_suffix = "~";
    FUZZ_CHECK(fake.open_count == 0);
    bool model_numbered;
    std::string expected = model(file, suffix, method, &model_numbered);
    FUZZ_CHECK(expected == (name != nullptr ? name : ""));
    FUZZ_CHECK(name == nullptr ? failure == ENAMETOOLONG
                               : model_numbered == numbered);
    free(name);
    return 0;
}
