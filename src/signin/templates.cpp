/*
 * Loads the sign-in page template from a development directory or the embedded files, checks it,
 * and fills it with escaped values. LoadTemplatesFrom chains ReadPageFile and Templates::Parse,
 * which runs CheckPageTemplate and keeps the checked text. All rendering ends in render, which
 * parses its text anew on each call, so a shared Templates has no state that rendering changes.
 * loadTemplates keeps one outcome for the process, while renderErrorPage uses a built-in text and
 * needs nothing loaded.
 */
#include "signin/templates.h"

#include <exception>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <sstream>

namespace qor99::signin {

namespace {

namespace mustache = kainjow::mustache;

// Pages are small; anything larger is not one of ours.
constexpr std::streamsize kMaxTemplateBytes = 1 << 20;

constexpr std::string_view kErrorPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Authentication Error</title>
</head>
<body style="background:#0d0f14;color:#f0f2f5;font-family:monospace;padding:40px">
<h2 style="color:#f87171">❌ Authentication Error</h2>
<p>{{Message}}</p>
<p><a href="/" style="color:#cfc205">Return to QOR-99</a></p>
</body>
</html>
)html";

Result<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::FromErrno(errno));
  // One byte more than the limit is asked for, so an oversized file shows itself without a size
  // query: 1048576 bytes pass, while a larger file gives a count of 1048577 and is refused.
  std::string text(static_cast<size_t>(kMaxTemplateBytes) + 1, '\0');
  in.read(text.data(), kMaxTemplateBytes + 1);
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so only
  // badbit counts as a failure.
  if (in.bad()) return Fail("read error");
  if (in.gcount() > kMaxTemplateBytes) return Fail("file too large");
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

Result<std::string> render(const std::string& text, const mustache::data& values) {
  try {
    mustache::mustache page(text);
    std::string out = page.render(values);
    // Tested after rendering so that it also covers errors found while rendering, not just those
    // from parsing.
    if (!page.is_valid()) return Fail(page.error_message());
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<std::string> CheckPageTemplate(std::string_view html) {
  std::string text(html);
  try {
    mustache::mustache page(text);
    if (!page.is_valid()) return Fail(page.error_message());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (text.find("{{{") != std::string::npos || text.find("{{&") != std::string::npos) {
    return Fail("unescaped value in template");
  }
  return text;
}

Result<std::string> ReadPageFile(std::span<const EmbeddedFile> files, bool dev_mode,
                                 std::string_view dev_directory, std::string_view name) {
  const std::string what = "failed to load " + std::string(name);
  if (dev_mode) {
    // The two parts are joined without a separator, so dev_directory must end in a slash.
    Result<std::string> read = readSmallFile(std::string(dev_directory) + std::string(name));
    if (!read) return Wrap(what, read.error());
    return read;
  }
  std::optional<std::string_view> embedded = FindEmbedded(files, "frontend/" + std::string(name));
  if (!embedded) return Fail(what + ": file does not exist");
  return std::string(*embedded);
}

Result<std::string> RenderPage(const std::string& text,
                               const std::vector<std::pair<std::string, std::string>>& values) {
  mustache::data data;
  for (const auto& [name, value] : values) data.set(name, value);
  return render(text, data);
}

Result<Templates> Templates::Parse(std::string_view verify_html) {
  Result<std::string> text = CheckPageTemplate(verify_html);
  if (!text) return std::unexpected(text.error());
  Templates templates;
  templates.verify_ = std::move(*text);
  return templates;
}

Result<std::string> Templates::RenderVerify(const VerifyPageValues& values) const {
  mustache::data data;
  // These names must match the tags in verify.html exactly; mustache renders an unknown name as
  // empty text, not as an error.
  data.set("Code", values.code);
  data.set("User", values.user);
  data.set("ServerAddr", values.server_addr);
  data.set("ServerID", values.server_id);
  data.set("ExpiresIn", std::to_string(values.expires_in));
  data.set("BaseURL", values.base_url);
  data.set("Version", values.version);
  return render(verify_, data);
}

Result<Templates> LoadTemplatesFrom(std::span<const EmbeddedFile> files, bool dev_mode,
                                    std::string_view dev_directory) {
  Result<std::string> text = ReadPageFile(files, dev_mode, dev_directory, "verify.html");
  // The error from ReadPageFile already names the file, so it passes through as it is; a parse
  // error does not and gets its prefix below.
  if (!text) return std::unexpected(text.error());
  Result<Templates> parsed = Templates::Parse(*text);
  if (!parsed) return Wrap("failed to parse verify.html", parsed.error());
  return parsed;
}

const Result<const Templates*>& loadTemplates(std::span<const EmbeddedFile> files, bool dev_mode,
                                              std::string_view dev_directory) {
  static std::once_flag once;
  static Result<const Templates*> outcome = Fail("templates not loaded");
  static Result<Templates> loaded = Fail("templates not loaded");
  // Later calls ignore their arguments. On success outcome points into loaded, which is static
  // too, so the pointer stays valid. If the lambda throws, the flag stays unset and the next call
  // tries again.
  std::call_once(once, [&] {
    loaded = LoadTemplatesFrom(files, dev_mode, dev_directory);
    if (loaded) {
      outcome = &*loaded;
    } else {
      outcome = std::unexpected(loaded.error());
    }
  });
  return outcome;
}

std::string renderErrorPage(std::string_view message) {
  mustache::data data;
  data.set("Message", std::string(message));
  Result<std::string> page = render(std::string(kErrorPage), data);
  // Callers see a rendering failure only as an empty string.
  return page ? std::move(*page) : std::string();
}

}  // namespace qor99::signin
