// The access token of a run and the test every guarded request passes.
//
// The token is made fresh at every start (`GenerateToken`: 32 bytes from the
// system's cryptographic random source as 64 lower-case hex digits) and lives
// only in memory. A request carries it in the URL query parameter "token" or,
// when that is absent or empty, in the header "X-Access-Token"; the query
// value always wins, even when the header holds the right token. The
// comparison takes time that depends only on the candidate's length.
//
// Pure functions except `GenerateToken`; all are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"
#include "web/handler.h"

namespace qor99::web {

inline constexpr const char* kTokenQueryParameter = "token";
inline constexpr const char* kTokenHeader = "X-Access-Token";
inline constexpr size_t kTokenBytes = 32;

// The token a request offers: the first "token" query value (URL-decoded), or
// the first "X-Access-Token" header when that is empty. May be empty.
std::string TokenCandidate(const HTTPRequest& request);

// True when the request offers exactly `token` (which must not be empty).
bool HasValidToken(const HTTPRequest& request, std::string_view token);

// A fresh access token: 64 lower-case hex digits, in a wiping buffer. Fails
// when the random source does.
Result<SecureString> GenerateToken();

}  // namespace qor99::web
