/*
 * Sends text and a closing question to the application through the conversation function
 * registered under PAM_CONV. ShowAndAsk and Tell each build a list of messages for converse, which
 * splits it into calls of permitted size. Answers are wiped and freed unread, so callers learn at
 * most whether the exchange succeeded.
 */
#include "pam/conversation.h"

#include <security/pam_appl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/secure.h"

namespace qor99::pam {
namespace {

struct Message {
  int style;
  std::string_view text;
};

// Frees the application's answers, wiping them first.
void freeResponses(pam_response* responses, size_t count) {
  if (responses == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    if (responses[i].resp != nullptr) {
      SecureWipe(responses[i].resp, std::strlen(responses[i].resp));
      std::free(responses[i].resp);  // NOLINT: allocated by the application with malloc
    }
  }
  std::free(responses);  // NOLINT: allocated by the application with malloc
}

Result<> converse(pam_handle_t* pamh, const std::vector<Message>& messages) {
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) {
    return Fail("no conversation function");
  }
  const auto* conversation = static_cast<const pam_conv*>(item);
  if (conversation->conv == nullptr) return Fail("no conversation function");
  // With a limit of 32, 70 messages go out as 32, 32 and 6; a failed call stops the rest.
  for (size_t start = 0; start < messages.size(); start += PAM_MAX_NUM_MSG) {
    const size_t count = std::min<size_t>(PAM_MAX_NUM_MSG, messages.size() - start);
    std::vector<SecureString> texts;
    std::vector<pam_message> storage(count);
    std::vector<const pam_message*> pointers(count);
    // Each pam_message points into an element of texts; without this reserve, growth could move
    // the strings and leave earlier pointers dangling.
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      texts.emplace_back(messages[start + i].text);
      storage[i].msg_style = messages[start + i].style;
      storage[i].msg = texts.back().c_str();
      pointers[i] = &storage[i];
    }
    pam_response* responses = nullptr;
    int status = conversation->conv(static_cast<int>(count), pointers.data(), &responses,
                                    conversation->appdata_ptr);
    // Runs before the status check so that answers are released on failure too; responses starts
    // as null in case the application sets nothing.
    freeResponses(responses, count);
    if (status != PAM_SUCCESS) {
      return Fail(std::string("the conversation failed: ") + pam_strerror(pamh, status));
    }
  }
  return {};
}

}  // namespace

Result<> Conversation::ShowAndAsk(const std::vector<SecureString>& lines, std::string_view prompt) {
  std::vector<Message> messages;
  messages.reserve(lines.size() + 1);
  for (const SecureString& line : lines) messages.push_back({PAM_TEXT_INFO, line.View()});
  // Goes last, so the prompt falls in the final call, after the lines.
  messages.push_back({PAM_PROMPT_ECHO_ON, prompt});
  return converse(pamh_, messages);
}

void Conversation::Tell(std::string_view line) {
  if (silent_) return;
  // The outcome stands whether or not the user could be told.
  (void)converse(pamh_, {{PAM_ERROR_MSG, line}});
}

}  // namespace qor99::pam
