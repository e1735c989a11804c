// The HTML templates of the sign-in pages and the HTML error page.
//
// Templates are kainjow-mustache texts. Every value is inserted with the
// escaping form ({{Name}}), which writes &, <, >, " and ' as character
// references, and the pages use values only in HTML text and in quoted
// attribute values, never inside script, style or URL attributes; a page's
// script reads them from the DOM. A template that uses the unescaped forms
// ({{{Name}}} or {{&Name}}) is refused when loaded.
//
// `loadTemplates` reads and parses the pages once per process; every later
// call returns the first call's outcome (in development mode, later edits of
// the files are not picked up). A loaded `Templates` is immutable and may be
// rendered from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"

namespace qor99::signin {

// Values of the "verify" page.
struct VerifyPageValues {
  std::string code;
  std::string user;
  std::string server_addr;
  std::string server_id;
  int64_t expires_in = 0;  // whole seconds left
  std::string base_url;
  std::string version;
};

// The helpers every page template shares.
//
// Checks a template text: it must parse and must not use the unescaped forms.
// Fails with the parser's message or "unescaped value in template".
Result<std::string> CheckPageTemplate(std::string_view html);
// The text of front-end file `name`: from `dev_directory` in development mode
// (relative to the working directory), else "frontend/<name>" from `files`.
// Fails with "failed to load <name>: <cause>".
Result<std::string> ReadPageFile(std::span<const EmbeddedFile> files, bool dev_mode,
                                 std::string_view dev_directory, std::string_view name);
// `text` rendered with `values` (name, value), every value escaped.
Result<std::string> RenderPage(const std::string& text,
                               const std::vector<std::pair<std::string, std::string>>& values);

class Templates {
 public:
  // Checks and keeps the text of verify.html: it must parse and must not use
  // the unescaped forms. Fails with the parser's message.
  static Result<Templates> Parse(std::string_view verify_html);

  // The verification page for these values.
  Result<std::string> RenderVerify(const VerifyPageValues& values) const;

 private:
  std::string verify_;
};

// Reads "verify.html" from `dev_directory` (development mode, relative to the
// working directory) or "frontend/verify.html" from `files`, and parses it.
// Fails with "failed to load verify.html: <cause>" or "failed to parse
// verify.html: <cause>". Not cached: see loadTemplates.
Result<Templates> LoadTemplatesFrom(std::span<const EmbeddedFile> files, bool dev_mode,
                                    std::string_view dev_directory);

// LoadTemplatesFrom on the first call; the same outcome ever after.
const Result<const Templates*>& loadTemplates(std::span<const EmbeddedFile> files, bool dev_mode,
                                              std::string_view dev_directory);

// The minimal HTML error page: title "Authentication Error", the heading
// "❌ Authentication Error", the message (escaped), and a link back to "/".
std::string renderErrorPage(std::string_view message);

}  // namespace qor99::signin
