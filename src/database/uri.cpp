/*
 * Locates the password inside a database URL and builds what may be shown of the URL or of a text
 * quoting it. The scan for the user part feeds one function that cuts out the still encoded
 * password as a view into the caller's URL; redacting, decoding and scrubbing all start from that
 * view. No state is kept between calls.
 */
#include "database/uri.h"

#include <algorithm>

namespace qor99::database {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

// Where the user part of `uri` ends (the '@' before the host), or npos.
// The user part lies between the scheme and the first '/', '?' or '#'.
struct UserPart {
  size_t begin = std::string_view::npos;  // first byte after the scheme
  size_t at = std::string_view::npos;     // the '@' ending it
};

UserPart userPart(std::string_view uri) {
  UserPart part;
  for (std::string_view scheme : kSchemes) {
    if (uri.starts_with(scheme)) part.begin = scheme.size();
  }
  if (part.begin == std::string_view::npos) return part;
  size_t end = uri.find_first_of("/?#", part.begin);
  if (end == std::string_view::npos) end = uri.size();
  const size_t at = uri.substr(0, end).rfind('@');
  if (at != std::string_view::npos && at >= part.begin) part.at = at;
  return part;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void replaceAll(std::string& text, std::string_view what) {
  // An empty text matches everywhere; inserting three characters and moving on by three would then
  // never end.
  if (what.empty()) return;
  // Resuming after the inserted "***" keeps a password made of asterisks from matching its own
  // replacement.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 3)) {
    text.replace(at, what.size(), "***");
  }
}

// The raw (still percent-encoded) password of `uri`, or empty.
std::string_view rawPassword(std::string_view uri) {
  const UserPart part = userPart(uri);
  if (part.at == std::string_view::npos) return {};
  const std::string_view user = uri.substr(part.begin, part.at - part.begin);
  const size_t colon = user.find(':');
  if (colon == std::string_view::npos) return {};
  return user.substr(colon + 1);
}

}  // namespace

Result<> CheckURI(std::string_view uri) {
  if (uri.size() > kMaxURIBytes) return Fail("database URL is longer than 4096 bytes");
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
  // text would count as control characters.
  if (std::ranges::any_of(
          uri, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail("database URL holds a control character");
  }
  if (userPart(uri).begin == std::string_view::npos)
    return Fail("database URL must start with postgresql://");
  return {};
}

std::string RedactedURI(std::string_view uri) {
  const std::string_view password = rawPassword(uri);
  // Must precede the pointer subtraction, which is only valid for a view into `uri`.
  if (password.empty()) return std::string(uri);
  const size_t at = static_cast<size_t>(password.data() - uri.data());
  std::string shown(uri.substr(0, at));
  shown.append("***").append(uri.substr(at + password.size()));
  return shown;
}

SecureString PasswordOf(std::string_view uri) {
  const std::string_view raw = rawPassword(uri);
  SecureString password;
  password.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // A '%' without two hex digits after it is kept as written; "%40" gives 4 * 16 + 0 = 64, the
    // '@'.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int high = hexValue(raw[i + 1]);
      const int low = hexValue(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        password.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    password.push_back(raw[i]);
  }
  return password;
}

std::string ScrubPassword(std::string_view text, std::string_view uri) {
  std::string scrubbed(text);
  replaceAll(scrubbed, rawPassword(uri));
  const SecureString decoded = PasswordOf(uri);
  replaceAll(scrubbed, std::string_view(decoded));
  return scrubbed;
}

}  // namespace qor99::database
