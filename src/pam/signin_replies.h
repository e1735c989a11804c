// The sign-in endpoints' request bodies and replies, from the side of the
// server that waits for the outcome: `/api/auth/init` opens a sign-in,
// `/api/auth/status` tells whether it still lives, `/api/auth/result` hands
// out its approval once, `/api/auth/cancel` ends it.
//
// Replies are read with the service's JSON reader and checked before use:
// the sign-in code must be 64 lower-case hex digits and the verification link
// printable ASCII, since the link is written to the user's terminal. A reply
// that does not pass is a `Failure::kBadReply`; an error status is a
// `Failure::kRefused` whose message carries the service's error text
// (shortened, control characters dropped). Codes and links are held in wiping
// buffers and never appear in an error text.
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"

namespace qor99::pam {

// Longest verification link accepted from the service, in bytes.
inline constexpr size_t kMaxVerifyURLBytes = 2048;
// Longest life of a sign-in accepted from the service.
inline constexpr std::chrono::seconds kMaxSignInLife{86400};

struct OpenedSignIn {
  SecureString code;        // 64 lower-case hex digits
  SecureString verify_url;  // the page where the user approves
  std::chrono::seconds expires_in{0};
};

enum class SignInState { kPending, kApproved, kExpired };

struct SignInOutcome {
  SignInState state = SignInState::kPending;
  std::string username;                // who approved (kApproved)
  std::chrono::seconds expires_in{0};  // time left (status replies, kPending)
};

// {"username":…,"server_addr":…[,"server_id":…]}
std::string InitRequestBody(std::string_view username, std::string_view server_addr,
                            std::string_view server_id);
// {"code":…}
SecureString CancelRequestBody(std::string_view code);

// The reply to POST /api/auth/init. Errors (besides kRefused): "reply is not
// a JSON object", "reply without success", "reply with an invalid code",
// "reply with an invalid verify_url", "reply with an invalid expires_in".
Result<OpenedSignIn> ParseInitReply(long status, std::string_view body);

// The reply to GET /api/auth/result: approved (with the username), pending or
// expired. Errors: "reply is not a JSON object", "reply with an unknown
// status \"<status>\"", "approval without a username".
Result<SignInOutcome> ParseResultReply(long status, std::string_view body);

// The reply to GET /api/auth/status: pending (with the time left) or expired.
// Errors: "reply is not a JSON object", "reply with an unknown status
// \"<status>\"", "reply with an invalid expires_in".
Result<SignInOutcome> ParseStatusReply(long status, std::string_view body);

}  // namespace qor99::pam
