// What a handler sees of one request, the handler type, and
// the way a handler answers later.
//
// The connection reads the body itself (at most 1 MiB, into a buffer that is
// wiped after the reply, since bodies carry secrets and proofs) and hands it
// over beside the parsed request, which holds the method, the path
// (URL-decoded, already cleaned by the router), the query parameters, the
// headers and the peer.
//
// A handler answers by filling the `Response` before it returns. A handler
// whose answer is not ready yet (work on the worker pool, a long poll, an
// outgoing call in flight) calls `ReplyLater` instead and returns at once; no
// thread waits for it. The request and its body stay valid as long as the
// returned `LaterReply` exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/network.h"

namespace qor99::http {

// Where a reply taken over by `ReplyLater` goes: the connection's side.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // Sends the reply; may be called from any thread, only the first call counts.
  virtual void Send(Response response) = 0;
  // True once the client is known to have closed its connection.
  virtual bool ClientGone() const = 0;
  // Calls `callback` once, on any thread but never from inside this call,
  // when the client is known to have closed its connection (soon after, if
  // it is known already), so that what its request holds can be let go at
  // once. Never called after the reply has been sent. A channel that cannot
  // tell keeps nothing (the default).
  virtual void OnClientGone(std::function<void()> callback) { (void)callback; }
};

// A reply owed to a client. Move-only; answers 500 {"error":"Internal Server
// Error"} if dropped without `Send`.
class LaterReply {
 public:
  LaterReply() = default;
  explicit LaterReply(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  LaterReply(LaterReply&&) noexcept = default;
  LaterReply& operator=(LaterReply&& other) noexcept;
  LaterReply(const LaterReply&) = delete;
  LaterReply& operator=(const LaterReply&) = delete;
  ~LaterReply();

  // Sends `response` to the client (from any thread). Only the first call counts.
  void Send(Response response);
  // True once the client has gone away; the reply would reach no one.
  bool ClientGone() const;
  // `ReplyChannel::OnClientGone`; nothing after `Send`. Not to be called
  // while another thread may `Send`: the channel itself may be.
  void OnClientGone(std::function<void()> callback) const;
  // False after `Send` or for an empty handle.
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

struct Request {
  const HTTPRequest& http;
  std::string_view body;
  // How a later reply reaches the client; set for every request a listener serves.
  std::shared_ptr<ReplyChannel> channel = nullptr;

  // Takes the reply over: marks `response` as deferred (nothing is sent when
  // the handler returns) and gives the handle that sends it. Requires a channel.
  LaterReply ReplyLater(Response& response) const {
    response.deferred_ = true;
    return LaterReply(channel);
  }
};

using Handler = std::function<void(const Request&, Response&)>;

// What a listener hands every request it has read: the service behind it.
// `Dispatch` runs on the I/O threads, any number at once; it answers by
// filling `response` or by taking the reply over (`Request::ReplyLater`).
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Dispatch(const Request& request, Response& response) const = 0;
};

// The connection's peer as "host:port" ("[::1]:5000" for IPv6).
inline std::string PeerAddress(const HTTPRequest& http) {
  return JoinHostPort(http.remote_addr, http.remote_port);
}

// The client address of a request (for logs and per-client counts): the
// address a trusted proxy forwarded, else the peer's host.
inline std::string ClientAddress(const HTTPRequest& http) {
  if (!http.forwarded_for.empty()) return http.forwarded_for;
  return ExtractClientIP(PeerAddress(http));
}

}  // namespace qor99::http
