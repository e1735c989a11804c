// Files the module trusts with the decision who may log in: the configuration
// file, the user mapping and the certificate authorities. Whoever can write
// one of them can let anybody in, so each must be a regular file owned by root
// that neither its group nor others may write; otherwise the module refuses
// it, and with it the login.
//
// Functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/error.h"

namespace qor99::pam {

// Checks the file at `path` (a symbolic link is followed and the file it
// names is checked) and reads it whole. `owner` is the user that must own it:
// root, except in tests. Errors, each keeping the system code where there is
// one: "<path>: No such file or directory" (and the other texts of open and
// read), "<path>: not a regular file", "<path>: not owned by root" (or "not
// owned by uid <n>"), "<path>: writable by group or others", "<path>: larger
// than <max_size> bytes".
Result<std::string> ReadTrustedFile(const std::string& path, size_t max_size, uid_t owner = 0);

// The same checks without reading the contents (for a file another library
// reads).
Result<> CheckTrustedFile(const std::string& path, uid_t owner = 0);

}  // namespace qor99::pam
