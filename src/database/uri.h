// The connection URI of the shared database, and how it may be shown.
//
// A URI is "postgresql://" or "postgres://" followed by libpq's URI syntax
// (user, password, hosts, database, query parameters). It may carry a
// password, so the program never prints it as given: `RedactedURI` is the
// only form that reaches the console or a log, and `ScrubPassword` takes the
// password out of any text (libpq's own messages may quote a connection
// string). Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"

namespace qor99::database {

// The longest URI accepted.
inline constexpr size_t kMaxURIBytes = 4096;

// Checks the form of `uri`: at most kMaxURIBytes, starting with
// "postgresql://" or "postgres://", no control characters. Errors:
// "database URL must start with postgresql://", "database URL is longer than
// 4096 bytes", "database URL holds a control character".
Result<> CheckURI(std::string_view uri);

// `uri` with its password (the text after the first ':' of the user part,
// which ends at the last '@' before the host) replaced by "***"; a URI
// without one is returned as it is. Never fails.
std::string RedactedURI(std::string_view uri);

// The password of `uri`, percent-decoded; empty when it has none.
SecureString PasswordOf(std::string_view uri);

// `text` with every occurrence of the password of `uri` (as written and
// percent-decoded) replaced by "***".
std::string ScrubPassword(std::string_view text, std::string_view uri);

}  // namespace qor99::database
