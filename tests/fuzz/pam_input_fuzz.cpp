// What the PAM module reads from outside: its configuration file and
// arguments, the mapping file, the service URL and the service's replies.
// Any text is read or refused without a fault, and what is accepted holds
// what the module relies on: plain http only to loopback, usernames of the
// QOR-99 form, a 64-hex-digit code and a printable link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "pam/module_config.h"
#include "pam/service_url.h"
#include "pam/signin_replies.h"
#include "pam/user_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace pam = qor99::pam;

  pam::ModuleConfig config;
  if (pam::ApplyConfigText(config, text)) {
    FUZZ_CHECK(config.timeout.count() >= 1 && config.timeout.count() <= 3600);
    FUZZ_CHECK(config.users_file.starts_with('/'));
    if (qor99::Result<pam::ServiceURL> url = pam::CheckModuleConfig(config); url) {
      FUZZ_CHECK(url->scheme == "https" || pam::IsLoopbackHost(url->host));
    }
  }
  pam::ModuleConfig from_setting;
  (void)pam::ApplySetting(from_setting, text);

  if (qor99::Result<pam::ServiceURL> url = pam::ParseServiceURL(text); url) {
    FUZZ_CHECK(url->scheme == "https" || pam::IsLoopbackHost(url->host));
    FUZZ_CHECK(url->port >= 1 && url->port <= 65535);
    FUZZ_CHECK(!url->host.empty());
  }

  if (auto mapped = pam::FindMappedUsername(text, "alice"); mapped && mapped->has_value()) {
    FUZZ_CHECK(pam::IsQOR99Username(**mapped));
  }

  if (auto opened = pam::ParseInitReply(200, text); opened) {
    FUZZ_CHECK(opened->code.size() == 64);
    for (char c : opened->verify_url.View()) FUZZ_CHECK(c > 0x20 && c < 0x7f);
  }
  if (auto outcome = pam::ParseResultReply(200, text);
      outcome && outcome->state == pam::SignInState::kApproved) {
    FUZZ_CHECK(!outcome->username.empty());
  }
  (void)pam::ParseStatusReply(200, text);
  (void)pam::ParseResultReply(503, text);
  return 0;
}
