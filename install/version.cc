// The text that --version prints.
#include "install/version.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>

#include "config.h"
#include "support/gettext.h"

const char version_etc_copyright[] =
    "Copyright %s %d the Ombrel dastrel developers.";

static constexpr const char *licence_paragraph = N_(
    "\n"
    "This is free software under the MIT licence: you may use, copy, modify\n"
    "and pass it on, provided that the copyright notice and this permission\n"
    "notice are kept. There is NO WARRANTY, to the extent permitted by law.\n"
    "\n");

// The "Written by" line for 1 to 9 authors, and for 10 or more (nine are
// named).
static constexpr const char *author_formats[] = {
    N_("Written by %s.\n"),
    N_("Written by %s and %s.\n"),
    N_("Written by %s, %s, and %s.\n"),
    N_("Written by %s, %s, %s,\nand %s.\n"),
    N_("Written by %s, %s, %s,\n%s, and %s.\n"),
    N_("Written by %s, %s, %s,\n%s, %s, and %s.\n"),
    N_("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"),
    N_("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"),
    N_("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"),
    N_("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"),
};

static constexpr size_t named_authors = 9;

void print_version_text(FILE *stream, const char *command_name,
                        const char *package, const char *version, ...)
{
    const char *authors[named_authors] = {};
    size_t count = 0;
    va_list args;
    va_start(args, version);
    for (const char *a; (a = va_arg(args, const char *)) != nullptr;) {
        if (count < named_authors)
            authors[count] = a;
        count++;
    }
    va_end(args);
    // Without a name there is no form to choose, and a release build
    // would read before the table.
    if (count == 0)
        abort();

    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
    fprintf(stream, version_etc_copyright, _("(C)"), COPYRIGHT_YEAR);
    fputs(_(licence_paragraph), stream);
    size_t format = count > named_authors ? named_authors : count - 1;
    // A format uses only as many names as it has placeholders; printf
    // ignores the rest.
    fprintf(stream, _(author_formats[format]), authors[0], authors[1],
            authors[2], authors[3], authors[4], authors[5], authors[6],
            authors[7], authors[8]);
}
