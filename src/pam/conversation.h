// Talking to the user through the application's PAM conversation function.
//
// OpenSSH's keyboard-interactive authentication holds back informational
// messages until the module asks a question (or ends), so the verification
// link and its QR code are sent together with a prompt, "Press Enter once you
// have approved the sign-in": the user sees them at once, and the module
// learns when to start looking for the approval. Messages go at most
// PAM_MAX_NUM_MSG to a call, one line each.
//
// Thread safety: used by one thread, inside one PAM call.
#pragma once

#include <security/pam_modules.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secure.h"

namespace qor99::pam {

class Conversation {
 public:
  // `silent` (PAM_SILENT): `Tell` says nothing.
  Conversation(pam_handle_t* pamh, bool silent) : pamh_(pamh), silent_(silent) {}

  // Shows `lines` (PAM_TEXT_INFO each; they hold the sign-in link, so they
  // are kept in wiping buffers), then asks `prompt` with echo and waits for
  // the answer, which is discarded. Errors: "no conversation
  // function", "the conversation failed: <PAM's text>" (the client went
  // away, or the application has no user to ask).
  Result<> ShowAndAsk(const std::vector<SecureString>& lines, std::string_view prompt);

  // One PAM_ERROR_MSG line. A failure is ignored: the outcome it reports
  // stands anyway.
  void Tell(std::string_view line);

 private:
  pam_handle_t* pamh_;
  bool silent_;
};

}  // namespace qor99::pam
