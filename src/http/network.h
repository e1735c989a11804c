// Network addresses: the client address recorded for a request, host/port
// splitting, and this host's own IPv4 addresses.
//
// Pure functions except `LocalIPv4Addresses`, which asks the operating system;
// all are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qor99::http {

// The client address of a TCP peer given as "host:port": "192.0.2.7:51234"
// gives "192.0.2.7", "[2001:db8::1]:443" gives "2001:db8::1", a text without
// ":" comes back unchanged. Only the connection's own peer is used; forwarding
// headers are never trusted for this.
std::string ExtractClientIP(std::string_view remote_address);

// The peer as "host:port", with an IPv6 host in brackets ("[::1]:5000").
std::string JoinHostPort(std::string_view host, int port);

// Splits "host:port", "[v6-host]:port" or ":port". Fails with "address <text>:
// missing port in address", "... too many colons in address", "... missing ']'
// in address", "... unexpected '[' in address" or "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// This host's non-loopback IPv4 addresses in dotted-decimal form, in the order
// the system lists its interfaces (IPv4-mapped IPv6 addresses count as IPv4;
// other IPv6 addresses are left out). Fails only when the interfaces cannot be
// listed; the list may be empty.
Result<std::vector<std::string>> LocalIPv4Addresses();

}  // namespace qor99::http
