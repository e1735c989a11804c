// Trusted reverse proxies, and the client address of a request that came
// through one.
//
// A request's client is its TCP peer, unless the peer is one of the trusted
// proxies: then the forwarding headers tell it. "X-Forwarded-For" (every
// field, in order, joined) is read from the right, skipping the entries that
// are trusted proxies themselves; the first other entry is the client (the
// rightmost entry a trusted proxy added, which a client cannot forge). When
// that entry is not an IP address, the last trusted hop stands for the client.
// Without "X-Forwarded-For", the "for=" parameters of "Forwarded" (RFC 7239)
// are read the same way. Requests from any other peer are never read for these
// headers, whatever they carry.
//
// Addresses compare as addresses: IPv4 also matches its IPv4-mapped IPv6 form,
// and IPv6 text in any spelling.
//
// Thread safety: immutable once parsed; any number of threads may use it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/message.h"

namespace qor99::http {

class TrustedProxies {
 public:
  // No proxy is trusted.
  TrustedProxies() = default;

  // A list of addresses and networks separated by commas ("127.0.0.1",
  // "10.0.0.0/8, ::1"). Fails with "invalid address or network \"x\"" for
  // an entry that is neither, or "empty list".
  static Result<TrustedProxies> Parse(std::string_view list);

  bool Empty() const { return networks_.empty(); }
  // True when `address` (an IP address without port) is in a trusted network.
  bool Contains(std::string_view address) const;
  // The client of a request from `peer` (an IP address without port) that
  // carried `headers` (see above).
  std::string ClientOf(std::string_view peer, const Headers& headers) const;
  // The list as given to `Parse`, normalised ("10.0.0.0/8,::1").
  std::string Text() const;

 private:
  struct Network {
    std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
    std::string text;
  };
  std::vector<Network> networks_;
};

}  // namespace qor99::http
