/*
 * Sends one HTTP request for each sign-in step and hands the reply to the parser made for it. Open
 * yields the code that the other three calls need, so it comes first. An error of the HTTP client
 * is passed up unchanged, while a reply that did arrive is judged by its status and body, or for
 * Cancel by its status alone.
 */
#include "pam/signin_client.h"

#include "common/format.h"
#include "pam/failure.h"

namespace qor99::pam {
namespace {

// "<path>?code=<code>" in a wiping buffer. The code is lower-case hex, so it
// needs no escaping.
SecureString withCode(std::string_view path, std::string_view code) {
  SecureString target(path);
  target.append("?code=");
  target.append(code);
  return target;
}

}  // namespace

Result<OpenedSignIn> SignInClient::Open(std::string_view username, std::string_view server_addr,
                                        std::string_view server_id) {
  Result<HTTPReply> reply =
      http_.PostJSON("/api/auth/init", InitRequestBody(username, server_addr, server_id));
  if (!reply) return std::unexpected(reply.error());
  return ParseInitReply(reply->status, reply->body);
}

Result<SignInOutcome> SignInClient::Status(std::string_view code) {
  Result<HTTPReply> reply = http_.Get(withCode("/api/auth/status", code));
  if (!reply) return std::unexpected(reply.error());
  return ParseStatusReply(reply->status, reply->body);
}

Result<SignInOutcome> SignInClient::Collect(std::string_view code) {
  // This is the call that can yield kApproved with a username; the parser behind Status treats an
  // approval as a bad reply.
  Result<HTTPReply> reply = http_.Get(withCode("/api/auth/result", code));
  if (!reply) return std::unexpected(reply.error());
  return ParseResultReply(reply->status, reply->body);
}

Result<> SignInClient::Cancel(std::string_view code) {
  Result<HTTPReply> reply = http_.PostJSON("/api/auth/cancel", CancelRequestBody(code));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected(
        FailureError(Failure::kRefused, Sprintf("the service answered %ld", reply->status)));
  }
  return {};
}

}  // namespace qor99::pam
