// The small rules of the sign-in flow: codes, the form of its inputs, and the
// addresses it hands out or calls.
//
// Pure functions (apart from the random source of `generateAuthCode`);
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/secure.h"

namespace qor99::signin {

// Longest `username`, `server_addr` and `server_id` a sign-in accepts, in bytes.
inline constexpr size_t kMaxSignInFieldBytes = 256;

// Most entries of an approval's `base_proofs`: one per form of the typed
// secret (common/secret_forms.h).
inline constexpr size_t kMaxBaseProofs = 4;

// 32 bytes from the system's cryptographic random source as 64 lower-case hex
// digits. Sign-in and registration codes.
Result<std::string> generateAuthCode();

// The username form: contains a colon and ends with ".kavo" (case-sensitive).
bool IsValidSignInUsername(std::string_view username);

// The ZELK server's address: `host` or `host:port`, where host is a DNS name
// or IPv4 address (letters, digits, "-", "_", ".") or an IPv6 address in
// brackets, and port is 1 to 65535. Nothing else - no "/", "?", "#", "@",
// blanks, control characters or other bytes - so the callback can only go to
// that host and port. Private and loopback addresses are fine.
bool IsValidServerAddress(std::string_view server_addr);

// The base proofs an approval carries: `base_proof` unless it is empty, then
// the texts of the `base_proofs` list (null or missing: none) that differ
// from those before. The list and its texts are wiped. Fails with "base_proofs
// must be a list of texts" or "at most 4 base proofs". What the texts are is
// not checked here: a text that is no base proof is simply no match.
Result<std::vector<SecureString>> CollectBaseProofs(SecureString base_proof, json::Value list);

// "http://<server_addr>/auth-callback/<code>".
std::string CallbackURL(std::string_view server_addr, std::string_view code);

// "http://<host>/verify/<code>?user=<username escaped as a query value>"
// ("https://..." with the scheme "https").
std::string VerifyURL(std::string_view host, std::string_view code, std::string_view username,
                      std::string_view scheme = "http");

// Escapes a text for use as a URL query value: every byte other than ASCII
// letters, digits and "-", ".", "_", "~" becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

}  // namespace qor99::signin
