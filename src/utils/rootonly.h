// Files root trusts because nobody else can change them: the file and every
// directory above it belong to root, and no other user can write to them or
// replace any of them.
#pragma once
#include <string>

// Opens the regular file at the absolute path for reading, following no link
// on the way. Every directory from "/" down must be root's and writable by no
// one else, except a root-owned sticky directory such as /tmp: there others
// may add entries but can neither rename nor remove root's, and the next
// component must be root's in any case. The file must be root's and writable
// by no one else. Returns the descriptor (close-on-exec), or -1 with why set
// to the first component that failed and how.
int openRootOnlyFile(const std::string& path, std::string& why);
