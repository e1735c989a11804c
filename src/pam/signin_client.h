// The service's sign-in endpoints over an `HTTPClient`: open a sign-in, ask
// for its status and its result, cancel it. Each call is one request; the
// replies are read by signin_replies.h.
//
// Errors carry a `Failure` kind (see failure.h) and never the sign-in code.
//
// Thread safety: as the HTTPClient it uses (one thread).
#pragma once

#include <string_view>

#include "common/error.h"
#include "pam/http_client.h"
#include "pam/signin_replies.h"

namespace qor99::pam {

class SignInClient {
 public:
  explicit SignInClient(HTTPClient& http) : http_(http) {}

  // POST /api/auth/init.
  Result<OpenedSignIn> Open(std::string_view username, std::string_view server_addr,
                            std::string_view server_id);
  // GET /api/auth/status?code=<code>.
  Result<SignInOutcome> Status(std::string_view code);
  // GET /api/auth/result?code=<code>: an approval is handed out once.
  Result<SignInOutcome> Collect(std::string_view code);
  // POST /api/auth/cancel. Errors: the transport's, or kRefused.
  Result<> Cancel(std::string_view code);

 private:
  HTTPClient& http_;
};

}  // namespace qor99::pam
