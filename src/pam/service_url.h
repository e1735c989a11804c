// The address of the QOR-99 service as the module's `url=` setting gives it,
// and the rule for plain HTTP.
//
// A service URL is "http://" or "https://", a host (a DNS name, an IPv4
// address, or an IPv6 address in brackets), an optional port and an optional
// path prefix (for a service behind a reverse proxy). No user information,
// query or fragment. Plain "http://" is accepted only for a loopback host
// (127.0.0.0/8, [::1] or "localhost"): anywhere else the sign-in code and
// the outcome would cross the network unprotected.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qor99::pam {

struct ServiceURL {
  std::string scheme;       // "http" or "https"
  std::string host;         // as written; an IPv6 address without its brackets
  int port = 0;             // the given port, or 80 / 443
  std::string path_prefix;  // "" or "/prefix", without a final "/"

  // "<scheme>://<host>:<port><prefix><path>" for a `path` starting with "/".
  std::string Join(std::string_view path) const;
  // "<host>:<port>" (the host in brackets when it is an IPv6 address).
  std::string HostAndPort() const;
};

// The service URL of a `url=` setting. Errors: "url must start with http:// or
// https://", "url has no host", "url must not carry user information, a query
// or a fragment", "url has an invalid host", "url has an invalid port",
// "url has an invalid path", "plain http:// is allowed only for a loopback
// address (127.0.0.1, [::1], localhost); use https://", and "url is too long"
// (over 1024 bytes).
Result<ServiceURL> ParseServiceURL(std::string_view url);

// True for "localhost", an IPv4 address in 127.0.0.0/8 written as four
// decimal numbers, and "::1".
bool IsLoopbackHost(std::string_view host);

}  // namespace qor99::pam
