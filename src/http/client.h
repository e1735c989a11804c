// Outgoing HTTP: JSON posts to other servers (a callback, say), plain HTTP/1.1.
//
// Each post is one exchange on a fresh connection ("Connection: close"): name
// lookup, connect, send, read the whole reply. One deadline covers all of it;
// when it passes the exchange is abandoned and the post fails with "<url>:
// timed out". Redirects are not followed (a 3xx is a reply like any other)
// and no proxy is used, whatever the environment says. Replies are read up to
// `max_reply_bytes` of body; a larger one fails the post.
//
// A post may carry a secret (a callback with a pepper) and so may its reply:
// the client takes the request body as a `SecureString`, keeps it, the bytes
// it reads and the reply body only in wiping storage, and wipes them when the
// exchange ends.
//
// An `HTTPClient` runs its exchanges on one thread of its own, so a post in
// flight holds no thread of the caller: `Post` returns at once and calls
// `done` on that thread when the exchange ends. `PostJSON` is the same,
// waiting for the result.
//
// Thread safety: `Post` and `PostJSON` may be called from any thread (not
// from inside `done`). Destroying the client abandons the exchanges in flight
// without calling their `done`; it must not happen while `PostJSON` waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"
#include "http/message.h"

namespace qor99::http {

struct ClientReply {
  int status = 0;
  Headers headers;
  SecureString body;
};

class HTTPClient {
 public:
  using Done = std::function<void(Result<ClientReply>)>;

  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // POSTs `json` to `url` ("http://host[:port]/path", port 80 by default) with
  // "Content-Type: application/json". Fails with "<url>: <cause>": an
  // unsupported or malformed URL, lookup, connection, read or write errors,
  // "timed out", "reply too large".
  void Post(std::string url, SecureString json, std::chrono::milliseconds limit, Done done,
            size_t max_reply_bytes = kMaxReplyBytes);

  // `Post`, waiting for its outcome.
  Result<ClientReply> PostJSON(std::string url, SecureString json, std::chrono::milliseconds limit,
                               size_t max_reply_bytes = kMaxReplyBytes);

  static constexpr size_t kMaxReplyBytes = 1 << 20;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The host (with its port) and target of an "http://" URL; fails for other
// schemes and for URLs without a host.
Result<std::pair<std::string, std::string>> SplitHTTPURL(std::string_view url);

}  // namespace qor99::http
