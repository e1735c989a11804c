/*
 * Builds the JSON bodies that open and cancel a sign-in, and turns replies into checked values.
 * The parsers share one order: a status other than 200 ends at once as a refusal, then fields are
 * read, the reader is asked whether reading went well, and the values are tested. An outcome is
 * returned only when all of these tests pass, so callers need not repeat them.
 */
#include "pam/signin_replies.h"

#include <algorithm>

#include "common/format.h"
#include "common/json.h"
#include "pam/failure.h"

namespace qor99::pam {
namespace {

constexpr size_t kCodeLength = 64;
// How much of the service's error text is passed on.
constexpr size_t kMaxErrorText = 120;

// Returning std::unexpected instead of a Result lets parsers with different value types share this
// helper.
std::unexpected<Error> badReply(std::string message) {
  return std::unexpected(FailureError(Failure::kBadReply, std::move(message)));
}

bool isLowerHex(std::string_view text) {
  // all_of is true for an empty text, so the caller has to check the length as well.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isPrintableASCII(std::string_view text) {
  // The blank is refused along with control characters, and so are bytes from 0x80 up, whether
  // char is signed or not. A link that passes can carry no escape sequence to the terminal.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The service's error text, fit for a log line: printable ASCII, shortened.
std::string cleanErrorText(std::string_view text) {
  std::string clean;
  // Each unfit byte becomes one '?', so the result is never longer than kMaxErrorText.
  for (char c : text.substr(0, kMaxErrorText)) clean += (c >= 0x20 && c < 0x7f) ? c : '?';
  return clean;
}

// An error status: "the service answered <status>[: <error>]".
std::unexpected<Error> refused(long status, std::string_view body) {
  json::Reader reader(body);
  std::string error = reader.String("error");
  std::string message = Sprintf("the service answered %ld", status);
  // A body that is not the expected JSON, such as the error page of a proxy, leaves just the
  // number: "the service answered 502".
  if (reader.Ok() && !error.empty()) message += ": " + cleanErrorText(error);
  return std::unexpected(FailureError(Failure::kRefused, std::move(message)));
}

Result<SignInState> readState(json::Reader& reader) {
  std::string status = reader.String("status");
  // Asked before the comparisons, so that a body the reader rejects is not reported as an unknown
  // status.
  if (!reader.Ok()) return badReply("reply is not a JSON object");
  if (status == "pending") return SignInState::kPending;
  if (status == "approved") return SignInState::kApproved;
  if (status == "expired") return SignInState::kExpired;
  return badReply(Sprintf("reply with an unknown status \"%s\"", cleanErrorText(status).c_str()));
}

}  // namespace

std::string InitRequestBody(std::string_view username, std::string_view server_addr,
                            std::string_view server_id) {
  json::Value body = json::Value::object();
  body["username"] = username;
  body["server_addr"] = server_addr;
  // An empty server_id leaves the key out of the body instead of sending an empty text.
  if (!server_id.empty()) body["server_id"] = server_id;
  return json::Marshal(body);
}

SecureString CancelRequestBody(std::string_view code) {
  json::Value body = json::Value::object();
  body["code"] = code;
  // Declared after body, so it is destroyed first, while the texts of body still exist, and only
  // once the returned buffer has been built.
  json::TextsWiper wiper(body);
  return json::MarshalSecret(body);
}

Result<OpenedSignIn> ParseInitReply(long status, std::string_view body) {
  if (status != 200) return refused(status, body);
  json::Reader reader(body);
  bool success = reader.Bool("success");
  OpenedSignIn opened;
  opened.code = reader.Secret("code");
  opened.verify_url = reader.Secret("verify_url");
  int64_t expires_in = reader.Int("expires_in");
  if (!reader.Ok()) return badReply("reply is not a JSON object");
  if (!success) return badReply("reply without success");
  if (opened.code.size() != kCodeLength || !isLowerHex(opened.code)) {
    return badReply("reply with an invalid code");
  }
  const std::string_view url = opened.verify_url;
  if (url.size() > kMaxVerifyURLBytes || !isPrintableASCII(url) ||
      !(url.starts_with("https://") || url.starts_with("http://"))) {
    return badReply("reply with an invalid verify_url");
  }
  // The range is checked on the plain integer before it becomes a duration: 1 and 86400 pass, 0
  // and 86401 do not.
  if (expires_in < 1 || expires_in > kMaxSignInLife.count()) {
    return badReply("reply with an invalid expires_in");
  }
  opened.expires_in = std::chrono::seconds(expires_in);
  return opened;
}

Result<SignInOutcome> ParseResultReply(long status, std::string_view body) {
  if (status != 200) return refused(status, body);
  json::Reader reader(body);
  Result<SignInState> state = readState(reader);
  if (!state) return std::unexpected(state.error());
  SignInOutcome outcome;
  outcome.state = *state;
  // Only an approval must carry success and a username; for pending and expired replies the
  // username stays empty.
  if (*state == SignInState::kApproved) {
    bool success = reader.Bool("success");
    outcome.username = reader.String("username");
    if (!reader.Ok()) return badReply("reply is not a JSON object");
    if (!success || outcome.username.empty()) return badReply("approval without a username");
  }
  return outcome;
}

Result<SignInOutcome> ParseStatusReply(long status, std::string_view body) {
  if (status != 200) return refused(status, body);
  json::Reader reader(body);
  Result<SignInState> state = readState(reader);
  if (!state) return std::unexpected(state.error());
  // readState knows "approved" for both endpoints, but this reply is not read for a username, so
  // an approval is accepted only through ParseResultReply.
  if (*state == SignInState::kApproved) {
    return badReply("reply with an unknown status \"approved\"");
  }
  SignInOutcome outcome;
  outcome.state = *state;
  int64_t expires_in = reader.Int("expires_in");
  // Zero passes here, while ParseInitReply asks for at least 1. The test applies to expired
  // replies as well as pending ones.
  if (!reader.Ok() || expires_in < 0 || expires_in > kMaxSignInLife.count()) {
    return badReply("reply with an invalid expires_in");
  }
  outcome.expires_in = std::chrono::seconds(expires_in);
  return outcome;
}

}  // namespace qor99::pam
