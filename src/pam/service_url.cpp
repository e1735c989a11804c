/*
 * Splits a service URL into scheme, host, port and path prefix, and joins these parts again into
 * request addresses. Parsing works from the left: the scheme, the authority up to the first '/',
 * host and port within it, and the rest as the path. The loopback rule for plain http comes last,
 * as it needs the finished host. Joining relies on the parsed form: a host without brackets and a
 * prefix without a final '/'.
 */
#include "pam/service_url.h"

#include <arpa/inet.h>

#include <charconv>

namespace qor99::pam {
namespace {

constexpr size_t kMaxURLBytes = 1024;

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Path characters that need no escaping in a URL path (RFC 3986 pchar, "%"
// for escapes and "/").
bool isPathChar(char c) {
  return isHostNameChar(c) || c == '~' || c == '/' || c == '%' || c == '!' || c == '$' ||
         c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=' || c == ':' || c == '@';
}

bool isIPv6Literal(std::string_view host) {
  // inet_pton reads a C string, and a string_view need not end in a null byte, hence the copy.
  std::string text(host);
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::string ServiceURL::Join(std::string_view path) const {
  std::string url = scheme + "://" + HostAndPort() + path_prefix;
  url.append(path);
  return url;
}

std::string ServiceURL::HostAndPort() const {
  // A parsed host holds ':' only when it is an IPv6 address, since other hosts end at the first
  // colon. Host "::1" with port 8080 gives "[::1]:8080".
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsLoopbackHost(std::string_view host) {
  // These names are compared exactly, so "LOCALHOST" does not count as loopback.
  if (host == "localhost" || host == "::1") return true;
  std::string text(host);
  in_addr address{};
  // inet_pton takes exactly four decimal numbers, unlike inet_aton.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

Result<ServiceURL> ParseServiceURL(std::string_view url) {
  if (url.size() > kMaxURLBytes) return Fail("url is too long");
  ServiceURL parsed;
  std::string_view rest;
  if (url.starts_with("https://")) {
    parsed.scheme = "https";
    parsed.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    parsed.scheme = "http";
    parsed.port = 80;
    rest = url.substr(7);
  } else {
    return Fail("url must start with http:// or https://");
  }
  // The search covers the path too, so an '@' there is refused here although isPathChar would let
  // it through.
  if (rest.find_first_of("@?#") != std::string_view::npos) {
    return Fail("url must not carry user information, a query or a fragment");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.empty()) return Fail("url has no host");

  std::string_view host;
  std::string_view port;
  // The brackets tell the colons of the address from the one before the port: "[::1]:8080" has its
  // ']' at index 4, which gives host "::1" and after ":8080".
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("url has an invalid host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("url has an invalid host");
      port = after.substr(1);
      if (port.empty()) return Fail("url has an invalid port");
    }
    if (!isIPv6Literal(host)) return Fail("url has an invalid host");
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Fail("url has an invalid port");
    }
    if (host.empty()) return Fail("url has no host");
    for (char c : host) {
      if (!isHostNameChar(c)) return Fail("url has an invalid host");
    }
  }
  // Both branches above refuse a colon with nothing behind it, so an empty port means none was
  // given and the default of the scheme stays.
  if (!port.empty()) {
    int number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535 ||
        port.front() == '+') {
      return Fail("url has an invalid port");
    }
    parsed.port = number;
  }
  for (char c : path) {
    if (!isPathChar(c)) return Fail("url has an invalid path");
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  parsed.host = std::string(host);
  parsed.path_prefix = std::string(path);
  if (parsed.scheme == "http" && !IsLoopbackHost(parsed.host)) {
    return Fail(
        "plain http:// is allowed only for a loopback address (127.0.0.1, [::1], localhost); "
        "use https://");
  }
  return parsed;
}

}  // namespace qor99::pam
