// HTTP from the module to the service, with libcurl.
//
// One `HTTPClient` serves one login: it keeps its connection open between
// requests (the polls) and closes it when destroyed. Each request has a
// connection time limit and a time limit for the whole exchange; redirects
// are not followed, no proxy is used whatever the environment says, and a
// reply (head or body) over 64 KiB ends the transfer. Only http and https
// are spoken; certificates are verified against the system's authorities or
// the given CA file, with TLS 1.2 at least.
//
// Nothing runs in the background: the host name is looked up in the calling
// thread (getaddrinfo) before libcurl connects, so libcurl starts no resolver
// thread, and libcurl is told not to use signals. For plain http every
// address the name has must be a loopback address.
//
// Failures carry a `Failure` kind: kUntrusted for TLS errors, kUnreachable
// for the rest. Their texts never contain the request's target (which can
// carry a sign-in code).
//
// Thread safety: one client is used by one thread. libcurl's global state is
// set up by `CurlSession`, one per login, before any client exists.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"
#include "pam/service_url.h"

namespace qor99::pam {

inline constexpr std::chrono::milliseconds kConnectTimeLimit{5000};
inline constexpr std::chrono::milliseconds kRequestTimeLimit{10000};
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

// libcurl's global initialisation for the time of one login: made when it is
// created, undone when it is destroyed (libcurl counts them, so an
// application that uses libcurl itself keeps its own).
class CurlSession {
 public:
  CurlSession();
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;
  // False when libcurl could not be initialised.
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The bounds of every request.
struct HTTPLimits {
  std::chrono::milliseconds connect = kConnectTimeLimit;  // connecting, TLS included
  std::chrono::milliseconds request = kRequestTimeLimit;  // the whole exchange
};

struct HTTPReply {
  long status = 0;
  SecureString body;  // replies can carry a sign-in code
};

class HTTPClient {
 public:
  // A client for `service`; `ca_file` (may be empty) replaces the system's
  // certificate authorities. Looks the host up. Errors (kUnreachable):
  // "cannot look up <host>: <cause>", "<host> has an address that is not a
  // loopback address, so plain http:// is refused", "libcurl cannot start".
  static Result<std::unique_ptr<HTTPClient>> Create(const ServiceURL& service,
                                                    const std::string& ca_file,
                                                    HTTPLimits limits = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // GET of `target` (a path with an optional query) below the service URL.
  Result<HTTPReply> Get(std::string_view target);
  // POST of a JSON body to `path` below the service URL.
  Result<HTTPReply> PostJSON(std::string_view path, std::string_view body);

  // Errors of both: "<host:port>: <what libcurl says>" (kUntrusted for TLS,
  // else kUnreachable; a time limit passed reads "... Operation timed out
  // ..."), "<host:port>: reply larger than 65536 bytes" (kBadReply).

 private:
  struct State;
  explicit HTTPClient(std::unique_ptr<State> state);
  Result<HTTPReply> perform(std::string_view target, const std::string_view* body);

  std::unique_ptr<State> state_;
};

}  // namespace qor99::pam
