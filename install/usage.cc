// The help text and the "Try" line of the install program.
#include "install/usage.h"

#include <stdio.h>
#include <stdlib.h>

#include "config.h"
#include "support/diagnostics.h"
#include "support/gettext.h"

// Sends one of two texts, chosen by the status, and ends the process on both paths, so control
// never returns to the caller. The help is put together on standard output from separately
// translated pieces, and the order of the calls is the order in which the user reads them. The
// results of the output calls are not checked here, so a failed write can only be noticed as the
// process exits.
void usage_and_exit(int status)
{
    if (status != 0) {
        fprintf(stderr, _("Try `%s --help' for more information.\n"),
                program_name);
        // Keeps the help below from following the hint. Both paths must finish in exit, because
        // the header declares the function [[noreturn]] and returning from it would be undefined
        // behaviour.
        exit(status);
    }
    // The four %s take one argument for each usage line, and a translation has to keep all four.
    // Run as ./bin/inst, the first line starts with "Usage: ./bin/inst".
    printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
             "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
             "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
             "  or:  %s [OPTION]... -d DIRECTORY...\n"),
           program_name, program_name, program_name, program_name);
    // fputs takes the text literally, so a percent sign needs no doubling here, unlike in the
    // printf calls. It adds no newline either, so each piece ends with its own.
    fputs(_("In the first three forms, copy SOURCE to DEST or multiple "
            "SOURCE(s) to\n"
            "the existing DIRECTORY, while setting permission modes and "
            "owner/group.\n"
            "In the 4th form, create all components of the given "
            "DIRECTORY(ies).\n"
            "\n"),
          stdout);
    fputs(_("Mandatory arguments to long options are mandatory for short "
            "options too.\n"),
          stdout);
    // The option list runs on over several calls without a blank line between them. Moving an
    // option to a neighbouring piece can leave the output unchanged, but it alters both lookup
    // texts, so their existing translations no longer match.
    fputs(_("      --backup[=CONTROL] make a backup of each existing "
            "destination file\n"
            "  -b                  like --backup but does not accept an "
            "argument\n"
            "  -c                  (ignored)\n"
            "  -C, --compare       leave a destination alone when its "
            "content, owner, group\n"
            "                        and mode already match\n"
            "  -d, --directory     treat all arguments as directory names; "
            "create all\n"
            "                        components of the specified "
            "directories\n"),
          stdout);
    fputs(_("  -D                  create all leading components of DEST "
            "except the last,\n"
            "                        then copy SOURCE to DEST\n"
            "  -g, --group=GROUP   set group ownership, instead of process' "
            "current group\n"
            "  -m, --mode=MODE     set permission mode (as in chmod), "
            "instead of rwxr-xr-x\n"
            "  -o, --owner=OWNER   set ownership (super-user only)\n"),
          stdout);
    fputs(_("  -p, --preserve-timestamps   apply access/modification times "
            "of SOURCE files\n"
            "                        to corresponding destination files\n"
            "  -s, --strip         strip symbol tables\n"
            "  -S, --suffix=SUFFIX override the usual backup suffix\n"
            "      --sync=WHEN     flush to disk before naming a copy: none, "
            "replaced\n"
            "                        (copies over existing files; default) "
            "or all\n"
            "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments "
            "into DIRECTORY\n"
            "  -T, --no-target-directory  treat DEST as a normal file\n"
            "  -v, --verbose       print the name of each directory as it "
            "is created\n"),
          stdout);
    fputs(_("      --metalog=FILE  append to FILE an mtree line for each "
            "file and directory\n"
            "                        installed, with the owner, group and "
            "mode it is given\n"
            "      --metalog-root=DIR  record names relative to DIR "
            "(default /)\n"
            "      --finish-metalog  rewrite the metalog as the whole tree "
            "under its root,\n"
            "                        with digests; takes no operands\n"
            "      --unprivileged  change no owner or group; take unknown "
            "-o and -g names\n"
            "                        as given, for the metalog\n"),
          stdout);
    fputs(_("      --help     display this help and exit\n"), stdout);
    fputs(_("      --version  output version information and exit\n"), stdout);
    fputs(_("\n"
            "The backup suffix is `~', unless set with --suffix or "
            "SIMPLE_BACKUP_SUFFIX.\n"
            "The version control method may be selected via the --backup "
            "option or through\n"
            "the VERSION_CONTROL environment variable.  Here are the "
            "values:\n"
            "\n"),
          stdout);
    fputs(_("  none, off       never make backups (even if --backup is "
            "given)\n"
            "  numbered, t     make numbered backups\n"
            "  existing, nil   numbered if numbered backups exist, simple "
            "otherwise\n"
            "  simple, never   always make simple backups\n"),
          stdout);
    // The address is an argument, which keeps it out of the translated text.
    printf(_("\nReport bugs to <%s>.\n"), BUG_REPORT_ADDRESS);
    // Unlike _exit, this flushes standard output, which may still hold part of the text.
    exit(0);
}
