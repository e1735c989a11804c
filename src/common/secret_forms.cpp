#include "common/secret_forms.h"

#include "common/unicode.h"
#include "common/utf8.h"

namespace qor99 {
namespace {

// What String.prototype.trim removes: the white space and line terminators
// of ECMAScript, which differ from Unicode White_Space in U+0085 (not
// removed) and U+FEFF (removed).
bool isBrowserSpace(char32_t c) {
  if (c == 0xFEFF) return true;
  if (c == 0x85) return false;
  return unicode::IsSpace(c);
}

void addUnlessPresent(std::vector<SecretForm>& forms, SecretForm form) {
  for (const SecretForm& known : forms) {
    if (known.secret == form.secret && known.passphrase == form.passphrase) return;
  }
  forms.push_back(std::move(form));
}

}  // namespace

std::string_view TrimLikeBrowser(std::string_view text) {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t code_point = 0;
    size_t length = unicode::DecodeUTF8(text, pos, &code_point);
    // A byte that is not UTF-8 is a character of its own, never white space.
    const bool space = length != 0 && isBrowserSpace(code_point);
    if (length == 0) length = 1;
    if (!space) {
      if (begin == std::string_view::npos) begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  if (begin == std::string_view::npos) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool HasOtherForms(std::string_view text) {
  if (unicode::TrimSpace(text).size() != text.size()) return true;
  if (TrimLikeBrowser(text).size() != text.size()) return true;
  return unicode::NormalizeNFKD(text).View() != text;
}

std::vector<SecretForm> SecretForms(std::string_view secret, std::string_view passphrase) {
  std::vector<SecretForm> forms;
  forms.reserve(kMaxSecretForms);
  addUnlessPresent(forms, {SecureString(secret), SecureString(passphrase)});
  addUnlessPresent(forms, {SecureString(TrimLikeBrowser(secret)), SecureString(passphrase)});
  addUnlessPresent(forms, {unicode::NormalizeNFKD(secret), unicode::NormalizeNFKD(passphrase)});
  addUnlessPresent(forms, {unicode::NormalizeNFKD(unicode::TrimSpace(secret)),
                           unicode::NormalizeNFKD(unicode::TrimSpace(passphrase))});
  return forms;
}

}  // namespace qor99
