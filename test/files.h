// What the file operators compute; a file that cannot be examined makes
// each of them false (or decides -nt and -ot the other way).
#pragma once

// The unary file test LETTER (one of a b c d e f g h k p r s u w x G L N O S)
// on NAME. Status follows symbolic links except for h and L.
bool test_file(char letter, const char *name);

// LEFT exists and RIGHT does not or has an earlier modification time.
bool is_newer_file(const char *left, const char *right);

// LEFT and RIGHT both exist and are the same file (device and inode).
bool is_same_file(const char *left, const char *right);
