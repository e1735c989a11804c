/*
 * Takes "host:port" texts apart, puts them together, and lists this host's IPv4 addresses.
 * ExtractClientIP is lenient and has no error result, while SplitHostPort rejects malformed text
 * with a reason; neither checks that the host is an address or the port a number.
 * LocalIPv4Addresses walks the system's interface list and keeps what toIPv4 can read as IPv4.
 */
#include "http/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace qor99::http {
namespace {

std::unexpected<Error> addressError(std::string_view address, const char* why) {
  // The length is passed along because a string_view need not end in a NUL.
  return Fail(Sprintf("address %.*s: %s", static_cast<int>(address.size()), address.data(), why));
}

// The IPv4 address of an interface entry, when it has one: a plain IPv4
// address or an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
bool toIPv4(const sockaddr* address, in_addr* out) {
  if (address->sa_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    // The last four bytes of a mapped address are the IPv4 address, already in network byte order
    // like s_addr, so they are copied unconverted.
    std::memcpy(&out->s_addr, &v6.s6_addr[12], 4);
    return true;
  }
  return false;
}

}  // namespace

std::string ExtractClientIP(std::string_view remote_address) {
  if (remote_address.starts_with('[')) {
    size_t close = remote_address.find(']');
    if (close != std::string_view::npos) return std::string(remote_address.substr(1, close - 1));
  }
  // An IPv6 host needs its brackets, as JoinHostPort writes them, because other text is cut at its
  // last colon. A "[" that is never closed also ends up here.
  size_t colon = remote_address.rfind(':');
  if (colon != std::string_view::npos) return std::string(remote_address.substr(0, colon));
  return std::string(remote_address);
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string joined;
  // Pass an IPv6 host without brackets; one that already has them would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    joined.append("[").append(host).append("]");
  } else {
    joined.append(host);
  }
  return joined.append(":").append(std::to_string(port));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  size_t last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host;
  // Where the stray bracket checks below begin: past the pair around the host, or at 0 without
  // one. So "[::1]:80" passes, while "[a[b]:80" fails on its second "[".
  size_t no_open_from = 0, no_close_from = 0;
  // front() is valid here: a colon was found, so the text is not empty.
  if (address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has an earlier colon there,
    // so there are too many; "[::1]x:80" has none there, so the port counts as missing.
    if (close + 1 != last_colon) {
      if (address[close + 1] == ':') return addressError(address, "too many colons in address");
      return addressError(address, "missing port in address");
    }
    host = address.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos)
      return addressError(address, "too many colons in address");
  }
  if (address.find('[', no_open_from) != std::string_view::npos) {
    return addressError(address, "unexpected '[' in address");
  }
  if (address.find(']', no_close_from) != std::string_view::npos) {
    return addressError(address, "unexpected ']' in address");
  }
  // Host and port may each be empty: "host:" gives an empty port.
  return std::pair<std::string, std::string>(host, address.substr(last_colon + 1));
}

Result<std::vector<std::string>> LocalIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(Error::FromErrno(errno));
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (entry->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (!toIPv4(entry->ifa_addr, &v4)) continue;
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace qor99::http
