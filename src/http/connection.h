// One HTTP/1.1 connection of the listener (see listener.h for its bounds).
//
// `Connection<Stream>` owns its stream, read buffer, request value and body
// buffer and runs as a chain of asynchronous steps on the one I/O thread
// that serves it (its `io_context` runs on that thread alone, so the steps
// need no strand), kept alive by the shared pointers its pending operations
// hold. `Stream` is either a plain `tcp::socket` or a `TLSStream` over one
// (tls_stream.h). A TLS connection differs in four places: it starts with
// the handshake, once the client's first bytes arrive (within the first
// request's read deadline), it skips the wait for a request whose bytes the
// TLS layer already holds, it closes after a reply with a TLS close_notify,
// and cookies it sends are marked Secure.
//
// One timer keeps every deadline of the connection (the first request's,
// the idle wait's, a request's read, a reply's write, the closing linger):
// the current deadline is a value, and the timer, armed for the earliest
// deadline it was given, only moves when a deadline comes earlier; firing
// before the current deadline, it waits on. When it passes, the connection
// closes. A request is read into the connection's request value and body
// buffer with a parser made in place (wire.h); a reply goes out as one
// buffer in one write, wiped once sent when the reply carries a secret.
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
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/secure.h"
#include "http/connection_counts.h"
#include "http/limits.h"
#include "http/metrics.h"
#include "http/proxies.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/tls.h"
#include "http/tls_stream.h"
#include "http/wire.h"

namespace qor99::http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// Read bytes carry secrets and tokens: every block that held them is wiped
// when it is given back.
using Buffer = beast::basic_flat_buffer<WipingAllocator<char>>;

template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>>, public Evictable {
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;
  static_assert(kTLS || std::is_same_v<Stream, tcp::socket>);

 public:
  // `tls` is the context of a TLS connection, null for a plain one;
  // `metrics` may be null.
  Connection(tcp::socket socket, SSL_CTX* tls, const Dispatcher& dispatcher,
             const ConnectionLimits& limits, const TrustedProxies& proxies, RequestMetrics* metrics,
             std::unique_ptr<ConnectionCounts::Slot> slot, std::string remote_addr, int remote_port)
      : stream_(makeStream(std::move(socket), tls)),
        executor_(this->socket().get_executor()),
        timer_(executor_),
        dispatcher_(dispatcher),
        limits_(limits),
        proxies_(proxies),
        metrics_(metrics),
        slot_(std::move(slot)),
        remote_addr_(std::move(remote_addr)),
        remote_port_(remote_port),
        proxied_(proxies.Contains(remote_addr_)),
        deadline_(Clock::now() + limits.read_timeout),
        native_handle_(this->socket().native_handle()) {}

  // On the connection's I/O thread.
  void Start() { awaitRequest(true); }

  // Closes the connection if it still waits idle, as when it was picked.
  void Evict() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->waiting_ && self->slot_->TakeEviction()) self->close();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Executor = typename tcp::socket::executor_type;

  static Stream makeStream(tcp::socket socket, SSL_CTX* tls) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), tls);
    } else {
      (void)tls;
      return socket;
    }
  }

  tcp::socket& socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Where a deferred reply comes back: posted onto the connection's thread.
  // It also keeps the callbacks to be told when the client goes away before
  // the reply (`OnClientGone`); the connection tells them when its watch
  // sees the client close.
  class Exchange : public ReplyChannel, public std::enable_shared_from_this<Exchange> {
   public:
    explicit Exchange(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}
    void Send(Response response) override {
      if (sent_.exchange(true)) return;
      std::vector<std::function<void()>> dropped;
      {
        std::lock_guard lock(mutex_);
        dropped.swap(on_gone_);
      }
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
    void OnClientGone(std::function<void()> callback) override {
      {
        std::lock_guard lock(mutex_);
        if (sent_) return;
        on_gone_.push_back(std::move(callback));
      }
      // Known gone already: told on the connection's thread, not from here.
      if (ClientGone()) {
        net::post(connection_->executor_, [self = this->shared_from_this()] { self->TellGone(); });
      }
    }
    // Calls each callback kept so far, once.
    void TellGone() {
      std::vector<std::function<void()>> told;
      {
        std::lock_guard lock(mutex_);
        told.swap(on_gone_);
      }
      for (std::function<void()>& callback : told) callback();
    }

   private:
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> sent_ = false;
    std::mutex mutex_;
    std::vector<std::function<void()>> on_gone_;
  };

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

  // The connection's deadline from now on (Clock::time_point::max(): none).
  // The timer moves only when `at` comes before the time it is set for.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (closed_) return;
    if (timing_ && timer_.expiry() <= at) return;
    if (at == Clock::time_point::max()) return;
    timing_ = true;
    timer_.expires_at(at);  // a wait for a later time ends, aborted
    timer_.async_wait([self = this->shared_from_this()](error_code ec) { self->onTimer(ec); });
  }

  void onTimer(error_code ec) {
    if (ec == net::error::operation_aborted || closed_) return;
    timing_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return setDeadline(deadline_);
    close();  // whatever it waited for: nobody to answer
  }

  // Waits until the client sends the next request: without holding a buffer,
  // for at most the read deadline (first request) or the idle time-out, and
  // idle in the listener's counts meanwhile. A TLS connection first waits so
  // for the handshake.
  void awaitRequest(bool first) {
    reader_.reset();
    forgetRequest();
    bool buffered = buffer_.size() > 0;
    if constexpr (kTLS) buffered = buffered || (handshaken_ && stream_.HasPendingInput());
    if (buffered) {
      if (!first) setDeadline(Clock::now() + limits_.read_timeout);
      return readHeader();
    }
    buffer_.shrink_to_fit();
    Bytes().swap(body_);
    Bytes().swap(out_);
    std::chrono::milliseconds idle_timeout = slot_->Idle();
    waiting_ = true;
    setDeadline(first ? deadline_ : Clock::now() + idle_timeout);
    socket().async_wait(tcp::socket::wait_read,
                        [self = this->shared_from_this(), first](error_code ec) {
                          self->waiting_ = false;
                          if (ec || self->closed_) return self->close();
                          self->slot_->Busy();
                          if (!first) self->setDeadline(Clock::now() + self->limits_.read_timeout);
                          if constexpr (kTLS) {
                            if (!self->handshaken_) return self->handshake();
                          }
                          self->readHeader();
                        });
  }

  // The request value and body of the last request, emptied for the next;
  // the body's bytes wiped.
  void forgetRequest() {
    request_.headers.clear();
    request_.params.clear();
    SecureWipe(body_.data(), body_.size());
    body_.clear();
  }

  // A client that never completes the handshake is dropped at the first
  // request's deadline; a failed handshake (plain HTTP to this port, say)
  // just closes.
  void handshake() {
    stream_.AsyncHandshake([self = this->shared_from_this()](error_code ec, size_t) {
      if (self->metrics_ != nullptr) self->metrics_->Handshake(!ec);
      if (ec) return self->close();
      self->handshaken_ = true;
      self->awaitRequest(true);
    });
  }

  void readHeader() {
    started_ = Clock::now();
    route_ = {};
    reader_.emplace(request_, body_, limits_.header_bytes, limits_.header_fields,
                    limits_.body_bytes);
    bhttp::async_read_header(
        stream_, buffer_, *reader_,
        [self = this->shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    auto expect = request_.headers.find("Expect");
    if (expect != request_.headers.end() && beast::iequals(expect->second, "100-continue") &&
        !reader_->is_done()) {
      return net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                              [self = this->shared_from_this()](error_code ec, size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  void readBody() {
    if (reader_->is_done()) return serve();
    bhttp::async_read(stream_, buffer_, *reader_,
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->onReadError(ec);
                        self->serve();
                      });
  }

  void onReadError(error_code ec) {
    if (closed_) return;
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
    HTTPRequest& http = request_;
    http.remote_addr = remote_addr_;
    http.remote_port = remote_port_;
    http.forwarded_for.clear();
    if (proxied_) http.forwarded_for = proxies_.ClientOf(remote_addr_, http.headers);
    SplitTarget(http);
    keep_alive_ = reader_->keep_alive();
    head_ = http.method == "HEAD";

    auto exchange = std::make_shared<Exchange>(this->shared_from_this());
    std::string_view body(body_.data(), body_.size());
    Response response;
    dispatcher_.Dispatch(Request{http, body, exchange}, response);
    route_ = response.route;
    if (response.Deferred()) {
      // The handler answers for the time it takes (the worker pool's wait
      // bound); the connection only watches for the client going away.
      deferred_ = exchange;
      setDeadline(Clock::time_point::max());
      return watchClient();
    }
    write(std::move(response), false);
  }

  // While a reply is deferred: notices a client that closes its connection.
  // Bytes of a next request (pipelining) end the watch without a verdict.
  void watchClient() {
    watching_ = true;
    socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      if (ec || !self->watching_) return;
      char byte;
      ssize_t n = ::recv(self->native_handle_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peerClosed(self->native_handle_)) {
        self->gone_ = true;
        self->watching_ = false;
        if (std::shared_ptr<Exchange> deferred = self->deferred_.lock()) deferred->TellGone();
      } else if (n < 0) {
        self->watchClient();
      } else {
        self->watching_ = false;
      }
    });
  }

  void onLateReply(Response response) {
    deferred_.reset();
    if (closed_) return;
    if (watching_) {
      watching_ = false;
      error_code ignored;
      socket().cancel(ignored);
    }
    if (gone_) return close();
    write(std::move(response), false);
  }

  void writeAndClose(Response response) {
    keep_alive_ = false;
    write(std::move(response), true);
  }

  void write(Response response, bool unread_input) {
    bool keep_alive = keep_alive_ && !unread_input;
    FormatReply(response, head_, keep_alive, kTLS, out_);
    secret_reply_ = response.Secret();
    closing_ = !keep_alive;
    const Clock::time_point now = Clock::now();
    if (metrics_ != nullptr) metrics_->Replied(route_, response.status, now - started_);
    setDeadline(now + limits_.write_timeout);
    net::async_write(
        stream_, net::buffer(out_.data(), out_.size()),
        [self = this->shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(error_code ec) {
    if (secret_reply_) SecureWipe(out_.data(), out_.size());
    out_.clear();
    if (ec || closed_) return close();
    if (closing_) return linger();
    awaitRequest(false);
  }

  // Closes after a reply: sends FIN, then reads and drops whatever the client
  // still sends, for a short while, so the reply is not lost to a reset.
  // Over TLS: sends close_notify and waits, as long, for the client's
  // (reading and dropping what comes before it).
  void linger() {
    reader_.reset();
    forgetRequest();
    setDeadline(Clock::now() + limits_.linger_timeout);
    if constexpr (kTLS) {
      stream_.AsyncShutdown(
          [self = this->shared_from_this()](error_code, size_t) { self->close(); });
      return;
    }
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_ = std::make_unique<char[]>(kDrainSize);
    drain();
  }

  void drain() {
    socket().async_read_some(net::buffer(drain_.get(), kDrainSize),
                             [self = this->shared_from_this()](error_code ec, size_t) {
                               if (ec || self->closed_) return self->close();
                               self->drain();
                             });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  static constexpr size_t kDrainSize = 4096;

  Stream stream_;
  const Executor executor_;  // the I/O thread's, for posting from other threads
  net::steady_timer timer_;
  const Dispatcher& dispatcher_;
  const ConnectionLimits& limits_;
  const TrustedProxies& proxies_;
  RequestMetrics* const metrics_;
  std::unique_ptr<ConnectionCounts::Slot> slot_;
  std::string remote_addr_;
  int remote_port_;
  const bool proxied_;  // the peer is a trusted proxy

  Buffer buffer_;
  HTTPRequest request_;
  Bytes body_;
  std::optional<RequestReader> reader_;
  // The exchange of a reply still owed, to be told when the client goes.
  std::weak_ptr<Exchange> deferred_;
  Bytes out_;  // the reply being written
  std::unique_ptr<char[]> drain_;
  Clock::time_point deadline_;  // of what the connection waits for now
  Clock::time_point started_;   // the request's first byte (when it was read)
  std::string_view route_;      // the route that answers the request (Response::route)
  bool timing_ = false;         // the timer is set and waited for
  bool waiting_ = false;        // for the first byte of a request
  bool watching_ = false;       // for the client to close, while a reply is deferred
  bool keep_alive_ = false;
  bool head_ = false;
  bool closing_ = false;
  bool secret_reply_ = false;
  bool closed_ = false;
  bool handshaken_ = false;  // over TLS
  const int native_handle_;  // for peeking from the worker threads
  std::atomic<bool> gone_ = false;
};

}  // namespace qor99::http::wire
