// One HTTP/1.1 connection of the listener (see listener.h for its bounds).
//
// `Connection<Stream>` owns its stream, read buffer and parser and runs as a
// chain of asynchronous steps on its I/O thread (whose `io_context` runs on
// that thread alone, so the steps need no strand), kept alive by the shared
// pointers its pending operations hold. `Stream` is either a plain
// `beast::tcp_stream` or a `TLSStream` over one (tls_stream.h). A TLS
// connection differs in four places: it starts with the handshake, once the
// client's first bytes arrive (within the first request's read deadline), it
// skips the wait for a request whose bytes the TLS layer already holds, it
// closes after a reply with a TLS close_notify, and cookies it sends are
// marked Secure.
//
// Waiting for the first byte of a request (or of the handshake), a
// connection holds no buffer and is idle in the listener's counts
// (connection_counts.h), which may close it to admit another.
//
// Private to the listener; Beast stays out of every other header.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/secure.h"
#include "http/connection_counts.h"
#include "http/limits.h"
#include "http/proxies.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/tls.h"
#include "http/tls_stream.h"

namespace qor99::http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// Request bytes, bodies and header fields carry secrets and tokens: every
// block that held them is wiped when it is given back.
using Buffer = beast::basic_flat_buffer<WipingAllocator<char>>;
using Body = bhttp::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using Fields = bhttp::basic_fields<WipingAllocator<char>>;
using Parser = bhttp::request_parser<Body, WipingAllocator<char>>;
using WireResponse = bhttp::response<Body, Fields>;

template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>>, public Evictable {
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;
  static_assert(kTLS || std::is_same_v<Stream, beast::tcp_stream>);

 public:
  // `tls` is the context of a TLS connection, null for a plain one.
  Connection(tcp::socket socket, SSL_CTX* tls, const Dispatcher& dispatcher,
             const ConnectionLimits& limits, const TrustedProxies& proxies,
             std::unique_ptr<ConnectionCounts::Slot> slot, std::string remote_addr, int remote_port)
      : stream_(makeStream(std::move(socket), tls)),
        executor_(stream_.get_executor()),
        timer_(executor_),
        dispatcher_(dispatcher),
        limits_(limits),
        proxies_(proxies),
        slot_(std::move(slot)),
        remote_addr_(std::move(remote_addr)),
        remote_port_(remote_port),
        deadline_(Clock::now() + limits.read_timeout),
        native_handle_(lowest().socket().native_handle()) {}

  void Start() {
    net::dispatch(executor_, [self = this->shared_from_this()] { self->awaitRequest(true); });
  }

  // Closes the connection if it still waits idle, as when it was picked.
  void Evict() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->waiting_ && self->slot_->TakeEviction()) self->close();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Executor = typename Stream::executor_type;

  static Stream makeStream(tcp::socket socket, SSL_CTX* tls) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), tls);
    } else {
      (void)tls;
      return Stream(std::move(socket));
    }
  }

  // Where a deferred reply comes back: posted onto the connection's thread.
  class Exchange : public ReplyChannel {
   public:
    explicit Exchange(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}
    void Send(Response response) override {
      if (sent_.exchange(true)) return;
      std::shared_ptr<Connection> connection = connection_;
      net::post(connection->executor_, [connection, response = std::move(response)]() mutable {
        connection->onLateReply(std::move(response));
      });
    }
    // The socket is open while a reply is owed, so it can be asked directly
    // too: the watch may not have run yet.
    bool ClientGone() const override {
      if (!connection_->gone_ && peerClosed(connection_->native_handle_)) connection_->gone_ = true;
      return connection_->gone_.load();
    }

   private:
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> sent_ = false;
  };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // True when the peer has closed its side (or the socket failed); false
  // while it is open, whether or not bytes are waiting. A TLS client sends a
  // close_notify before it closes, so its end shows behind unread bytes.
  static bool peerClosed(int socket) {
    char byte;
    ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if constexpr (kTLS) {
      pollfd watched{socket, POLLRDHUP, 0};
      return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    return false;
  }

  // Waits until the client sends the next request: without holding a buffer,
  // for at most the read deadline (first request) or the idle time-out, and
  // idle in the listener's counts meanwhile. A TLS connection first waits so
  // for the handshake.
  void awaitRequest(bool first) {
    parser_.reset();
    request_.reset();
    bool buffered = buffer_.size() > 0;
    if constexpr (kTLS) buffered = buffered || (handshaken_ && stream_.HasPendingInput());
    if (buffered) {
      if (!first) deadline_ = Clock::now() + limits_.read_timeout;
      return readHeader();
    }
    buffer_.shrink_to_fit();
    std::chrono::milliseconds idle_timeout = slot_->Idle();
    waiting_ = true;
    timer_.expires_at(first ? deadline_ : Clock::now() + idle_timeout);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || !self->waiting_) return;
      error_code ignored;
      self->lowest().socket().cancel(ignored);
    });
    lowest().socket().async_wait(tcp::socket::wait_read,
                                 [self = this->shared_from_this(), first](error_code ec) {
                                   self->waiting_ = false;
                                   self->timer_.cancel();
                                   if (ec) return self->close();
                                   self->slot_->Busy();
                                   if (!first)
                                     self->deadline_ = Clock::now() + self->limits_.read_timeout;
                                   if constexpr (kTLS) {
                                     if (!self->handshaken_) return self->handshake();
                                   }
                                   self->readHeader();
                                 });
  }

  // A client that never completes the handshake is dropped at the first
  // request's deadline; a failed handshake (plain HTTP to this port, say)
  // just closes.
  void handshake() {
    lowest().expires_at(deadline_);
    stream_.AsyncHandshake([self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->handshaken_ = true;
      self->awaitRequest(true);
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser_->body_limit(limits_.body_bytes);
    lowest().expires_at(deadline_);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    const auto& message = parser_->get();
    size_t fields = 0;
    for (auto it = message.begin(); it != message.end(); ++it) ++fields;
    if (fields > limits_.header_fields) return refuseHeaders();
    if (beast::iequals(message[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      lowest().expires_at(deadline_);
      return net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                              [self = this->shared_from_this()](error_code ec, size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return serve();
    lowest().expires_at(deadline_);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->onReadError(ec);
                        self->serve();
                      });
  }

  void onReadError(error_code ec) {
    if (ec == bhttp::error::header_limit) return refuseHeaders();
    if (ec == bhttp::error::body_limit) {
      Response response;
      SendAPIError(response, "Request too large", 413);
      return writeAndClose(std::move(response));
    }
    // Socket, time-out and TLS failures: nobody to answer.
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == bhttp::error::buffer_overflow) {
      return close();
    }
    // Anything else is a request the parser refused.
    Response response;
    SendPlainTextError(response, "400 Bad Request", 400);
    writeAndClose(std::move(response));
  }

  void refuseHeaders() {
    Response response;
    SendPlainTextError(response, "431 Request Header Fields Too Large", 431);
    writeAndClose(std::move(response));
  }

  void serve() {
    auto& message = parser_->get();
    request_.emplace();
    HTTPRequest& http = *request_;
    http.method = std::string(message.method_string());
    http.target = std::string(message.target());
    for (const auto& field : message)
      http.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    http.remote_addr = remote_addr_;
    http.remote_port = remote_port_;
    if (proxies_.Contains(remote_addr_))
      http.forwarded_for = proxies_.ClientOf(remote_addr_, http.headers);
    SplitTarget(http);
    keep_alive_ = message.keep_alive();
    head_ = http.method == "HEAD";

    auto exchange = std::make_shared<Exchange>(this->shared_from_this());
    std::string_view body(message.body().data(), message.body().size());
    Response response;
    dispatcher_.Dispatch(Request{http, body, exchange}, response);
    if (response.Deferred()) return watchClient();
    write(std::move(response), false);
  }

  // While a reply is deferred: notices a client that closes its connection.
  // Bytes of a next request (pipelining) end the watch without a verdict.
  void watchClient() {
    watching_ = true;
    lowest().socket().async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
          if (ec || !self->watching_) return;
          char byte;
          ssize_t n = ::recv(self->native_handle_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (peerClosed(self->native_handle_)) {
            self->gone_ = true;
            self->watching_ = false;
          } else if (n < 0) {
            self->watchClient();
          } else {
            self->watching_ = false;
          }
        });
  }

  void onLateReply(Response response) {
    if (watching_) {
      watching_ = false;
      error_code ignored;
      lowest().socket().cancel(ignored);
    }
    if (gone_) return close();
    write(std::move(response), false);
  }

  void writeAndClose(Response response) {
    keep_alive_ = false;
    write(std::move(response), true);
  }

  void write(Response response, bool unread_input) {
    reply_.emplace();
    WireResponse& wire = *reply_;
    wire.version(11);
    wire.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers) {
      if (kTLS && beast::iequals(name, "Set-Cookie")) {
        wire.insert(name, MarkCookieSecure(value));
      } else {
        wire.insert(name, value);
      }
    }
    bool keep_alive = keep_alive_ && !unread_input;
    if (head_) {
      wire.content_length(response.body.size());
    } else {
      wire.body().assign(response.body.data(), response.body.size());
      wire.prepare_payload();
    }
    wire.keep_alive(keep_alive);
    closing_ = !keep_alive;
    lowest().expires_after(limits_.write_timeout);
    bhttp::async_write(stream_, wire, [self = this->shared_from_this()](error_code ec, size_t) {
      self->reply_.reset();
      if (ec) return self->close();
      if (self->closing_) return self->linger();
      self->awaitRequest(false);
    });
  }

  // Closes after a reply: sends FIN, then reads and drops whatever the client
  // still sends, for a short while, so the reply is not lost to a reset.
  // Over TLS: sends close_notify and waits, as long, for the client's
  // (reading and dropping what comes before it).
  void linger() {
    parser_.reset();
    request_.reset();
    if constexpr (kTLS) {
      lowest().expires_after(limits_.linger_timeout);
      stream_.AsyncShutdown(
          [self = this->shared_from_this()](error_code, size_t) { self->close(); });
      return;
    }
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_ = std::make_unique<char[]>(kDrainSize);
    lowest().expires_after(limits_.linger_timeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(drain_.get(), kDrainSize),
                            [self = this->shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    timer_.cancel();
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  static constexpr size_t kDrainSize = 4096;

  Stream stream_;
  const Executor executor_;  // the I/O thread's, for posting from other threads
  net::steady_timer timer_;
  const Dispatcher& dispatcher_;
  const ConnectionLimits& limits_;
  const TrustedProxies& proxies_;
  std::unique_ptr<ConnectionCounts::Slot> slot_;
  std::string remote_addr_;
  int remote_port_;

  Buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<HTTPRequest> request_;
  std::optional<WireResponse> reply_;
  std::unique_ptr<char[]> drain_;
  Clock::time_point deadline_;  // of the request being read
  bool waiting_ = false;        // for the first byte of a request
  bool watching_ = false;       // for the client to close, while a reply is deferred
  bool keep_alive_ = false;
  bool head_ = false;
  bool closing_ = false;
  bool handshaken_ = false;  // over TLS
  const int native_handle_;  // for peeking from the worker threads
  std::atomic<bool> gone_ = false;
};

}  // namespace qor99::http::wire
