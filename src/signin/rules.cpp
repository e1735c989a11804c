/*
 * Makes sign-in codes, gathers the base proofs of an approval, checks the form of user names and
 * server addresses, and builds the callback and verification URLs. The functions share no state
 * and can be called in any order, but the URL builders check nothing themselves: the callback
 * address is expected to have passed the address check first. Failures of the random source and
 * malformed proof lists come back as errors, while the form checks answer with a plain bool.
 */
#include "signin/rules.h"

#include "common/encoding.h"
#include "common/secure.h"
#include "crypto/crypto.h"

namespace qor99::signin {

namespace {

constexpr size_t kAuthCodeBytes = 32;

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHostNameChar(char c) { return isAsciiLetterOrDigit(c) || c == '-' || c == '_' || c == '.'; }

bool isIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool isValidPort(std::string_view port) {
  // The length limit also keeps the sum below from overflowing: five digits reach 99999 at most,
  // so "65536" is parsed in full and then fails the range test. Leading zeros pass, so "00080"
  // counts as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

Result<std::string> generateAuthCode() {
  Result<SecureBytes> bytes = crypto::RandomBytes(kAuthCodeBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return HexEncode(*bytes);
}

Result<std::vector<SecureString>> CollectBaseProofs(SecureString base_proof, json::Value list) {
  // Set up before the first return, so that the early exits below wipe the list's texts too.
  json::TextsWiper wiper(list);
  std::vector<SecureString> proofs;
  if (!base_proof.empty()) proofs.push_back(std::move(base_proof));
  if (list.is_null()) return proofs;
  if (!list.is_array()) return Fail("base_proofs must be a list of texts");
  // The cap counts the list as sent, before duplicates are dropped, and leaves out `base_proof`,
  // so up to five proofs can be returned.
  if (list.size() > kMaxBaseProofs) return Fail("at most 4 base proofs");
  for (const json::Value& entry : list) {
    if (!entry.is_string()) return Fail("base_proofs must be a list of texts");
    const std::string& text = entry.get_ref<const std::string&>();
    bool known = false;
    // Compares with everything kept so far, `base_proof` included: "a" with the list ["a", "b",
    // "b"] gives "a", "b".
    for (const SecureString& proof : proofs) known |= proof.View() == text;
    if (!known) proofs.emplace_back(text);
  }
  return proofs;
}

bool IsValidSignInUsername(std::string_view username) {
  return username.find(':') != std::string_view::npos && username.ends_with(".kavo");
}

bool IsValidServerAddress(std::string_view server_addr) {
  if (server_addr.empty() || server_addr.size() > kMaxSignInFieldBytes) return false;
  std::string_view host = server_addr;
  std::string_view port;
  bool has_port = false;
  if (server_addr.front() == '[') {
    size_t close = server_addr.find(']');
    if (close == std::string_view::npos || close < 3) return false;  // "[::]" at the least
    std::string_view inside = server_addr.substr(1, close - 1);
    for (char c : inside) {
      if (!isIPv6Char(c)) return false;
    }
    if (inside.find(':') == std::string_view::npos) return false;
    std::string_view after = server_addr.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
    return !has_port || isValidPort(port);
  }
  // Splits at the first colon. An IPv6 address without brackets fails because its remaining colons
  // land in the port.
  size_t colon = server_addr.find(':');
  if (colon != std::string_view::npos) {
    host = server_addr.substr(0, colon);
    port = server_addr.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!isHostNameChar(c)) return false;
  }
  // `has_port` tells "host" from "host:": both leave `port` empty, but only the first is accepted.
  return !has_port || isValidPort(port);
}

std::string CallbackURL(std::string_view server_addr, std::string_view code) {
  std::string url = "http://";
  url.append(server_addr).append("/auth-callback/").append(code);
  return url;
}

std::string VerifyURL(std::string_view host, std::string_view code, std::string_view username,
                      std::string_view scheme) {
  std::string url(scheme);
  url.append("://");
  url.append(host).append("/verify/").append(code).append("?user=").append(QueryEscape(username));
  return url;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and index
      // outside `kHex`. A colon (0x3A) becomes "%3A".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace qor99::signin
