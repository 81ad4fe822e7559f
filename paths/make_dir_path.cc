// Creating a directory together with its missing leading directories.
#include "paths/make_dir_path.h"

#include <errno.h>
#include <error.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/names.h"
#include "paths/working_dir.h"
#include "support/alloc.h"
#include "support/gettext.h"
#include "support/quote.h"

static constexpr uint32_t NO_ID = static_cast<uint32_t>(-1);
static constexpr uint32_t SET_ID_AND_STICKY = 07000;
static constexpr uint32_t OWNER_WRITE_SEARCH = 0300;

// What one call wants, as its caller gave it.
struct DirRequest {
    uint32_t final_mode;
    uint32_t leading_mode;
    uint32_t owner;
    uint32_t group;
    const char *announce_format;
};

// The state of one walk down the work copy of the name.
struct DirWalk {
    char *work;     // the name without trailing slashes, cut in place
    bool by_chdir;  // each component entered, else whole prefixes used
    SavedDir saved; // where to return to when walking by chdir
    uint32_t create_mode;
    bool fix_leading; // leading directories get their mode at the end
    size_t *fixups;   // where each of those ends in WORK, oldest first
    size_t fixup_count;
};

static bool is_directory(const char *name)
{
    struct stat st;
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

static void announce(const DirRequest &request, const char *name)
{
    if (request.announce_format != nullptr)
        error(0, 0, request.announce_format, quote_name(name));
}

static bool ids_wanted(const DirRequest &request)
{
    return request.owner != NO_ID || request.group != NO_ID;
}

// Gives TARGET, shown as SHOWN, the requested owner and group.
static bool set_ids(const DirRequest &request, const char *target,
                    const char *shown)
{
    if (!ids_wanted(request) ||
        chown(target, request.owner, request.group) == 0)
        return true;
    error(0, errno, _("cannot change owner and/or group of %s"),
          quote_name(shown));
    return false;
}

// Gives the final directory its owner and group, and the bits of its mode
// that mkdir does not set; the other bits are left to mkdir and the umask.
static bool fix_final_dir(const DirRequest &request, const char *target,
                          const char *shown)
{
    bool ok = set_ids(request, target, shown);
    if ((request.final_mode & SET_ID_AND_STICKY) != 0 &&
        chmod(target, request.final_mode) != 0) {
        error(0, errno, _("cannot change permissions of %s"),
              quote_name(shown));
        ok = false;
    }
    return ok;
}

// Creation mode for the leading directories. Without owner write and search
// permission nothing could be made inside them, and changing the owner
// would clear set-ID bits, so those get a private mode and their own mode
// only once everything below them exists.
static void choose_leading_mode(DirWalk &walk, const DirRequest &request)
{
    uint32_t mode = request.leading_mode;
    bool usable = (mode & OWNER_WRITE_SEARCH) == OWNER_WRITE_SEARCH &&
                  !(ids_wanted(request) && (mode & SET_ID_AND_STICKY) != 0);
    walk.create_mode = usable ? mode : 0700;
    walk.fix_leading = !usable;
    if (walk.fix_leading) {
        size_t slashes = 0;
        for (const char *p = walk.work; *p != '\0'; p++)
            slashes += *p == '/';
        walk.fixups = static_cast<size_t *>(
            array_alloc_or_die(slashes + 1, sizeof *walk.fixups));
    }
}

// Walking by changing directory handles names of any length, but needs a
// way back; without one every step uses the prefix from the start.
static void choose_walk_style(DirWalk &walk)
{
    walk.by_chdir = save_working_dir(&walk.saved) == 0;
    if (!walk.by_chdir || walk.work[0] != '/')
        return;
    const char *root = walk.work[1] == '/' && walk.work[2] != '/' ? "//" : "/";
    if (chdir(root) != 0) {
        free_saved_dir(&walk.saved);
        walk.by_chdir = false;
    }
}

// Makes or passes the leading directory whose name is cut at SLASH, and
// enters it when walking by changing directory.
static bool make_leading_dir(DirWalk &walk, const DirRequest &request,
                             const char *component, char *slash)
{
    *slash = '\0';
    const char *target = walk.by_chdir ? component : walk.work;
    bool created = mkdir(target, walk.create_mode) == 0;
    int mkdir_errno = errno;
    if (created) {
        announce(request, walk.work);
        if (!set_ids(request, target, walk.work))
            return false;
        if (walk.fix_leading)
            walk.fixups[walk.fixup_count++] =
                static_cast<size_t>(slash - walk.work);
    }
    if (walk.by_chdir && chdir(target) != 0) {
        if (created)
            error(0, errno, _("cannot chdir to directory %s"),
                  quote_name(walk.work));
        else
            error(0, mkdir_errno, _("cannot create directory %s"),
                  quote_name(walk.work));
        return false;
    }
    if (!walk.by_chdir && !created && !is_directory(target)) {
        error(0, mkdir_errno, _("cannot create directory %s"),
              quote_name(walk.work));
        return false;
    }
    *slash = '/';
    return true;
}

// Makes every directory above the last component; stores where that
// component starts in *LAST.
static bool make_leading_dirs(DirWalk &walk, const DirRequest &request,
                              char **last)
{
    char *component = walk.work;
    while (*component == '/')
        component++;
    for (char *slash; (slash = strchr(component, '/')) != nullptr;) {
        if (!make_leading_dir(walk, request, component, slash))
            return false;
        component = slash + 1;
        while (*component == '/')
            component++;
    }
    *last = component;
    return true;
}

// Returns to the initial working directory and gives the leading
// directories made with the private mode their own, newest first.
static bool finish_walk(DirWalk &walk, const DirRequest &request,
                        int *return_error)
{
    bool returned = true;
    if (walk.by_chdir) {
        if (restore_working_dir(&walk.saved) != 0) {
            returned = false;
            *return_error = errno;
        }
        free_saved_dir(&walk.saved);
    }
    bool ok = true;
    for (size_t i = walk.fixup_count; i-- > 0;) {
        walk.work[walk.fixups[i]] = '\0';
        // Stranded elsewhere, a relative name would change the wrong file.
        bool tried = returned || walk.work[0] == '/';
        if (tried && chmod(walk.work, request.leading_mode) == 0)
            continue;
        error(0, returned ? errno : 0, _("cannot change permissions of %s"),
              quote_name(walk.work));
        ok = false;
    }
    return ok;
}

// Makes the final directory, whose last component starts at LAST. When
// the name was too long to be looked up at the start, something already
// there is judged as that lookup would have judged it.
static bool make_final_dir(DirWalk &walk, const DirRequest &request,
                           const char *last, const char *name, bool existing_ok,
                           bool looked_up)
{
    const char *target = walk.by_chdir ? last : walk.work;
    if (mkdir(target, request.final_mode) != 0) {
        int mkdir_errno = errno;
        struct stat st;
        bool found = stat(target, &st) == 0;
        if (found && !looked_up) {
            if (!S_ISDIR(st.st_mode)) {
                error(0, 0, _("%s exists but is not a directory"),
                      quote_name(name));
                return false;
            }
            return existing_ok || fix_final_dir(request, target, name);
        }
        if (!found || !S_ISDIR(st.st_mode)) {
            error(0, mkdir_errno, _("cannot create directory %s"),
                  quote_name(walk.work));
            return false;
        }
    }
    announce(request, walk.work);
    return fix_final_dir(request, target, walk.work);
}

static bool make_missing_dirs(const DirRequest &request, const char *name,
                              bool existing_ok, bool looked_up,
                              int *return_error)
{
    DirWalk walk = {};
    mode_t old_umask = umask(0);
    walk.work = strdup_or_die(name);
    trim_trailing_slashes(walk.work);
    choose_leading_mode(walk, request);
    choose_walk_style(walk);

    char *last = nullptr;
    bool ok = make_leading_dirs(walk, request, &last);
    umask(old_umask);
    if (ok)
        ok = make_final_dir(walk, request, last, name, existing_ok, looked_up);
    if (!finish_walk(walk, request, return_error))
        ok = false;
    free(walk.fixups);
    free(walk.work);
    return ok;
}

// A lookup that failed with one of these leaves the walk to find out more:
// it names the very component that is missing, is no directory, or is too
// long, and it can create names longer than one lookup accepts.
static bool lookup_may_walk(int errnum)
{
    return errnum == ENOENT || errnum == ENOTDIR || errnum == ENAMETOOLONG;
}

bool make_dir_path(const char *name, uint32_t final_mode, uint32_t leading_mode,
                   uint32_t owner, uint32_t group, bool existing_ok,
                   const char *announce_format, int *return_error)
{
    DirRequest request = {
        .final_mode = final_mode,
        .leading_mode = leading_mode,
        .owner = owner,
        .group = group,
        .announce_format = announce_format,
    };
    struct stat st;
    if (stat(name, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            error(0, 0, _("%s exists but is not a directory"),
                  quote_name(name));
            return false;
        }
        return existing_ok || fix_final_dir(request, name, name);
    }
    if (name[0] == '\0' || !lookup_may_walk(errno)) {
        error(0, errno, "%s", quote_name(name));
        return false;
    }
    return make_missing_dirs(request, name, existing_ok, errno != ENAMETOOLONG,
                             return_error);
}
