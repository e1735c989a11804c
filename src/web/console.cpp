#include "web/console.h"

#include "common/format.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "terminal/output.h"

namespace qor99::web::console {
namespace {

// Characters a terminal would not show as themselves.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF)
    return false;                                // invisible or line-breaking
  if (c >= 0x200B && c <= 0x200F) return false;  // zero-width and direction marks
  if (c >= 0x202A && c <= 0x202E) return false;  // direction embeddings
  return true;
}

}  // namespace

void Write(std::string_view text) { terminal::Write(text); }

void Line(std::string_view text) {
  std::string line = unicode::EscapeControls(text);
  line.push_back('\n');
  Write(line);
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t length = unicode::DecodeUTF8(text, i, &c);
    if (length == 0) {
      quoted += Sprintf("\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\a':
        quoted += "\\a";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\v':
        quoted += "\\v";
        break;
      default:
        if (isPrintable(c)) {
          quoted.append(text.substr(i, length));
        } else if (c < 0x80) {
          quoted += Sprintf("\\x%02x", static_cast<unsigned>(c));
        } else if (c <= 0xFFFF) {
          quoted += Sprintf("\\u%04x", static_cast<unsigned>(c));
        } else {
          quoted += Sprintf("\\U%08x", static_cast<unsigned>(c));
        }
    }
    i += length;
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace qor99::web::console
