/*
 * Parses a list of trusted addresses and networks and uses it to find the client of a request.
 * Addresses are held as 16 bytes, IPv4 in its mapped IPv6 form, so one prefix comparison serves
 * both families. ClientOf checks the peer first and only then reads forwarding headers:
 * forwardedHops collects the raw entries, entryAddress strips quotes, brackets and ports, and the
 * walk goes from the nearest hop outwards until one is not trusted.
 */
#include "http/proxies.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "common/format.h"
#include "common/unicode.h"

namespace qor99::http {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), or nothing.
std::optional<std::array<uint8_t, 16>> parseAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs NUL-terminated text, which a string_view does not promise.
  std::string copy(text);
  std::array<uint8_t, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(&bytes[12], &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

bool isMappedIPv4(const std::array<uint8_t, 16>& bytes) {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

// The address of one forwarding entry: an IP address, possibly quoted, in
// brackets and with a port ("192.0.2.7", "\"[2001:db8::1]:4711\"", "192.0.2.7:80").
std::string_view entryAddress(std::string_view entry) {
  entry = trim(entry);
  if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"')
    entry = entry.substr(1, entry.size() - 2);
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    // An unclosed bracket comes back unchanged, and parseAddress then refuses it.
    return close == std::string_view::npos ? entry : entry.substr(1, close - 1);
  }
  // One colon: IPv4 with a port. More: a bare IPv6 address.
  size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
    return entry.substr(0, colon);
  return entry;
}

// Splits `text` at commas.
std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

// The hops a request passed, nearest last: from X-Forwarded-For, else from
// the "for=" parameters of Forwarded.
std::vector<std::string_view> forwardedHops(const Headers& headers) {
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : headers) {
    if (!unicode::EqualFoldASCII(name, "X-Forwarded-For")) continue;
    for (std::string_view entry : splitCommas(value)) hops.push_back(entry);
  }
  // A present X-Forwarded-For field adds at least one entry, even when its value is empty, so
  // Forwarded is read only when there is no such field.
  if (!hops.empty()) return hops;
  for (const auto& [name, value] : headers) {
    if (!unicode::EqualFoldASCII(name, "Forwarded")) continue;
    for (std::string_view element : splitCommas(value)) {
      std::string_view rest = element;
      while (!rest.empty()) {
        size_t semicolon = rest.find(';');
        std::string_view pair = trim(rest.substr(0, semicolon));
        rest =
            semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        size_t equals = pair.find('=');
        if (equals != std::string_view::npos &&
            unicode::EqualFoldASCII(trim(pair.substr(0, equals)), "for"))
          hops.push_back(pair.substr(equals + 1));
      }
    }
  }
  return hops;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies proxies;
  for (std::string_view raw : splitCommas(list)) {
    std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    auto invalid = [&] {
      return Fail(Sprintf("invalid address or network \"%.*s\"", static_cast<int>(entry.size()),
                          entry.data()));
    };
    size_t slash = entry.find('/');
    std::optional<std::array<uint8_t, 16>> bytes = parseAddress(entry.substr(0, slash));
    if (!bytes) return invalid();
    bool v4 = isMappedIPv4(*bytes) && entry.find(':') == std::string_view::npos;
    int prefix = v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
      std::string_view digits = entry.substr(slash + 1);
      int value = -1;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars stops at the first character it cannot use, so "8x" fails the end check; "-1"
      // parses and fails the range check.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          value < 0 || value > prefix) {
        return invalid();
      }
      prefix = value;
    }
    Network network;
    network.bytes = *bytes;
    // Prefixes count from the start of the 16 bytes, so an IPv4 /8 is stored as 104: the 96
    // leading bits of the mapped form plus 8.
    network.prefix = v4 ? prefix + 96 : prefix;
    network.text = std::string(entry);
    // The host bits of a network are ignored: 10.1.2.3/8 is 10.0.0.0/8.
    for (int bit = network.prefix; bit < 128; ++bit)
      network.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    proxies.networks_.push_back(std::move(network));
  }
  // Blanks and commas alone also end here. Trusting no proxy is expressed by a default-constructed
  // object, not by an empty text.
  if (proxies.networks_.empty()) return Fail("empty list");
  return proxies;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (networks_.empty()) return false;
  std::optional<std::array<uint8_t, 16>> bytes = parseAddress(address);
  if (!bytes) return false;
  for (const Network& network : networks_) {
    bool inside = true;
    for (int bit = 0; bit < network.prefix && inside; ++bit) {
      uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
      inside = ((*bytes)[bit / 8] & mask) == (network.bytes[bit / 8] & mask);
    }
    if (inside) return true;
  }
  return false;
}

std::string TrustedProxies::ClientOf(std::string_view peer, const Headers& headers) const {
  if (!Contains(peer)) return std::string(peer);
  std::string client(peer);
  std::vector<std::string_view> hops = forwardedHops(headers);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    std::string_view address = entryAddress(*it);
    if (!parseAddress(address)) break;  // not an address: the last trusted hop stands
    // Stored before the trust check, so when every hop is trusted the leftmost one is the client.
    client = std::string(address);
    if (!Contains(address)) break;
  }
  return client;
}

std::string TrustedProxies::Text() const {
  std::string text;
  for (const Network& network : networks_) {
    if (!text.empty()) text += ",";
    text += network.text;
  }
  return text;
}

}  // namespace qor99::http
