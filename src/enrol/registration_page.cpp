/*
 * Loads the registration page's HTML template and fills it with the values of one request. The
 * text is read from the embedded files or the development directory, checked by Parse, and kept in
 * a RegisterTemplate that Render can use repeatedly. LoadRegisterTemplate runs that path once per
 * process and hands out the stored outcome, success or failure.
 */
#include "enrol/registration_page.h"

#include <mutex>

#include "signin/templates.h"

namespace qor99::enrol {

Result<RegisterTemplate> RegisterTemplate::Parse(std::string_view html) {
  Result<std::string> text = signin::CheckPageTemplate(html);
  if (!text) return std::unexpected(text.error());
  RegisterTemplate parsed;
  // Keeps the text that the check returned, not `html` itself, so an object from Parse owns its
  // text and does not depend on the caller's buffer.
  parsed.text_ = std::move(*text);
  return parsed;
}

Result<std::string> RegisterTemplate::Render(const RegisterPageValues& values) const {
  return signin::RenderPage(text_, {{"Code", values.code},
                                    {"Type", values.type},
                                    {"Identifier", values.identifier},
                                    {"ExpiresIn", std::to_string(values.expires_in)},
                                    {"BaseURL", values.base_url},
                                    {"Version", values.version},
                                    {"UserRangeMin", std::to_string(values.user_range_min)},
                                    {"UserRangeMax", std::to_string(values.user_range_max)},
                                    {"DeviceRangeMin", std::to_string(values.device_range_min)},
                                    {"DeviceRangeMax", std::to_string(values.device_range_max)}});
}

Result<RegisterTemplate> LoadRegisterTemplateFrom(std::span<const EmbeddedFile> files,
                                                  bool dev_mode, std::string_view dev_directory) {
  Result<std::string> text =
      signin::ReadPageFile(files, dev_mode, dev_directory, "register-identity.html");
  // A read error passes through unchanged; only a parse error gets its prefix here.
  if (!text) return std::unexpected(text.error());
  Result<RegisterTemplate> parsed = RegisterTemplate::Parse(*text);
  if (!parsed) return Wrap("failed to parse register-identity.html", parsed.error());
  return parsed;
}

const Result<const RegisterTemplate*>& LoadRegisterTemplate(std::span<const EmbeddedFile> files,
                                                            bool dev_mode,
                                                            std::string_view dev_directory) {
  static std::once_flag once;
  // `outcome` points into `loaded`, so both are static: the pointer stays valid after the call
  // returns. Later calls ignore their arguments, and a failed load is not retried.
  static Result<const RegisterTemplate*> outcome = Fail("template not loaded");
  static Result<RegisterTemplate> loaded = Fail("template not loaded");
  std::call_once(once, [&] {
    loaded = LoadRegisterTemplateFrom(files, dev_mode, dev_directory);
    if (loaded) {
      outcome = &*loaded;
    } else {
      outcome = std::unexpected(loaded.error());
    }
  });
  return outcome;
}

}  // namespace qor99::enrol
