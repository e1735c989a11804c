/*
 * Loads the HTML template of the registration page, checks it and fills it with values. The text
 * comes from the embedded files or, in dev mode, from a directory on disk, and passes through
 * Parse before a RegisterTemplate is handed out. Render then works from the stored text alone.
 * loadRegisterTemplate does the loading once per process and gives later callers the same outcome,
 * success or failure.
 */
#include "web/registration_page.h"

#include <exception>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <mutex>

namespace qor99::web {

namespace {

namespace mustache = kainjow::mustache;

constexpr std::streamsize kMaxTemplateBytes = 1 << 20;
constexpr std::string_view kFileName = "register-identity.html";

Result<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read straight after the failed open, before another call can change it.
  if (!in) return std::unexpected(Error::FromErrno(errno));
  std::string text(static_cast<size_t>(kMaxTemplateBytes) + 1, '\0');
  // Asks for one byte more than the limit to tell a full file from one too large: 1048576 bytes
  // pass, 1048577 fail. A shorter file sets the end and fail bits, which is normal here, so only
  // bad() counts as an error.
  in.read(text.data(), kMaxTemplateBytes + 1);
  if (in.bad()) return Fail("read error");
  if (in.gcount() > kMaxTemplateBytes) return Fail("file too large");
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

Result<RegisterTemplate> RegisterTemplate::Parse(std::string_view html) {
  std::string text(html);
  try {
    mustache::mustache page(text);
    if (!page.is_valid()) return Fail(page.error_message());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // Both forms insert a value without HTML escaping, so a template containing either sequence is
  // refused at load time.
  if (text.find("{{{") != std::string::npos || text.find("{{&") != std::string::npos) {
    return Fail("unescaped value in template");
  }
  RegisterTemplate parsed;
  parsed.text_ = std::move(text);
  return parsed;
}

Result<std::string> RegisterTemplate::Render(const RegisterPageValues& values) const {
  mustache::data data;
  data.set("Code", values.code);
  data.set("Type", values.type);
  data.set("Identifier", values.identifier);
  data.set("ExpiresIn", std::to_string(values.expires_in));
  data.set("BaseURL", values.base_url);
  data.set("Version", values.version);
  data.set("UserRangeMin", std::to_string(values.user_range_min));
  data.set("UserRangeMax", std::to_string(values.user_range_max));
  data.set("DeviceRangeMin", std::to_string(values.device_range_min));
  data.set("DeviceRangeMax", std::to_string(values.device_range_max));
  try {
    // The template is parsed anew for each call, so this const method keeps no parser state shared
    // between callers. Validity is tested after rendering to catch errors from either step.
    mustache::mustache page(text_);
    std::string out = page.render(data);
    if (!page.is_valid()) return Fail(page.error_message());
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<RegisterTemplate> LoadRegisterTemplateFrom(std::span<const EmbeddedFile> files,
                                                  bool dev_mode, std::string_view dev_directory) {
  std::string text;
  if (dev_mode) {
    // The two parts are joined without a separator, so dev_directory must end in "/".
    Result<std::string> read = readSmallFile(std::string(dev_directory) + std::string(kFileName));
    if (!read) return Wrap("failed to load register-identity.html", read.error());
    text = std::move(*read);
  } else {
    std::optional<std::string_view> embedded =
        FindEmbedded(files, "frontend/register-identity.html");
    if (!embedded) return Fail("failed to load register-identity.html: file does not exist");
    text = *embedded;
  }
  Result<RegisterTemplate> parsed = RegisterTemplate::Parse(text);
  if (!parsed) return Wrap("failed to parse register-identity.html", parsed.error());
  return parsed;
}

const Result<const RegisterTemplate*>& loadRegisterTemplate(std::span<const EmbeddedFile> files,
                                                            bool dev_mode,
                                                            std::string_view dev_directory) {
  static std::once_flag once;
  static Result<const RegisterTemplate*> outcome = Fail("template not loaded");
  static Result<RegisterTemplate> loaded = Fail("template not loaded");
  // Only the first call's arguments count; later ones are ignored. A failure is kept as well, so a
  // corrected file is not picked up until the process restarts.
  std::call_once(once, [&] {
    loaded = LoadRegisterTemplateFrom(files, dev_mode, dev_directory);
    if (loaded) {
      // Points into the static loaded, which is not assigned again after this block, so the
      // pointer stays valid for later callers.
      outcome = &*loaded;
    } else {
      outcome = std::unexpected(loaded.error());
    }
  });
  return outcome;
}

}  // namespace qor99::web
