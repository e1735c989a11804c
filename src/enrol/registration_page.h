// The template of the registration pages ("identity_register"), served for
// /register-server and /register-identity.
//
// A kainjow-mustache text like the sign-in page (signin/templates.h): values only
// with the escaping form, in HTML text and quoted attribute values; the
// unescaped forms are refused when the template is loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/embedded.h"
#include "common/error.h"

namespace qor99::enrol {

struct RegisterPageValues {
  std::string code;
  std::string type;
  std::string identifier;
  int64_t expires_in = 0;  // whole seconds left
  std::string base_url;
  std::string version;
  int64_t user_range_min = 1;
  int64_t user_range_max = 999;
  int64_t device_range_min = 1000;
  int64_t device_range_max = 9999999;
};

class RegisterTemplate {
 public:
  // Checks and keeps the text: it must parse and must not use the unescaped
  // forms. Fails with the parser's message.
  [[nodiscard]] static Result<RegisterTemplate> Parse(std::string_view html);
  [[nodiscard]] Result<std::string> Render(const RegisterPageValues& values) const;

 private:
  std::string text_;
};

// Reads "register-identity.html" from `dev_directory` (development mode) or
// "frontend/register-identity.html" from `files`, and parses it. Fails with
// "failed to load register-identity.html: <cause>" or "failed to parse
// register-identity.html: <cause>".
[[nodiscard]] Result<RegisterTemplate> LoadRegisterTemplateFrom(std::span<const EmbeddedFile> files,
                                                                bool dev_mode,
                                                                std::string_view dev_directory);

// LoadRegisterTemplateFrom on the first call; the same outcome ever after.
const Result<const RegisterTemplate*>& LoadRegisterTemplate(std::span<const EmbeddedFile> files,
                                                            bool dev_mode,
                                                            std::string_view dev_directory);

}  // namespace qor99::enrol
