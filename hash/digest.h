// SHA-256 digests of open files, computed by the message-digest library,
// which is loaded only when a digest is first wanted.
#pragma once

// The library once loaded; {} before the first load_digest_library.
struct DigestLibrary {
    void *handle; // from the dynamic loader, or null
};

// What load_digest_library found.
enum DigestLoad {
    DIGESTS_LOADED,     // digests can be computed
    DIGESTS_NOT_BUILT,  // this build has no digests at all
    DIGESTS_NOT_LOADED, // the library or a function of it is missing
};

// A digest as 64 lower-case hexadecimal digits and a terminator.
struct Sha256Text {
    char text[65];
};

// The file name under which the library is loaded, for messages.
const char *digest_library_name();

// Loads the library into LIBRARY unless that is done. With
// DIGESTS_NOT_LOADED, *WHY is the dynamic loader's reason, valid until its
// next call. Prints nothing.
DigestLoad load_digest_library(DigestLibrary *library, const char **why);

// Reads FD from its offset to its end and puts the SHA-256 digest of what
// it read into *DIGEST. LIBRARY must be loaded. Returns 0, or -1 with
// errno set by read.
int sha256_of_file(const DigestLibrary &library, int fd, Sha256Text *digest);
