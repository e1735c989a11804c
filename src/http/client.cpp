/*
 * Sends JSON over HTTP and hands back the reply or an error that names the URL. A post is split
 * into host, port and target on the caller's thread, then becomes a shared object queued to the
 * client's `io_context`, whose single thread runs its steps. Each step's handler starts the next
 * and holds the object alive; a failed step, or the end of the read, leads to `finish`, which
 * calls the callback. The blocking form is the same path with a promise as the callback.
 */
#include "http/client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <optional>
#include <thread>

#include "common/format.h"
#include "http/network.h"

namespace qor99::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr std::string_view kScheme = "http://";

// Bodies and the read buffer in storage that wipes itself when released.
using WipingBody = bhttp::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using WipingBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// Wipes a body's text, its inline buffer included (a short text never
// reaches the allocator that would wipe it).
void wipeText(WipingBody::value_type& text) noexcept {
  // Capacity rather than size: a string that was moved from has size 0 but may still hold its old
  // bytes.
  SecureWipe(text.data(), text.capacity());
  text.clear();
}

// One post: its steps run on the client's thread.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(net::io_context& io, std::string url, std::string authority, std::string host,
           std::string port, std::string target, SecureString json, size_t max_reply_bytes,
           HTTPClient::Done done)
      : resolver_(io),
        stream_(io),
        timer_(io),
        url_(std::move(url)),
        host_(std::move(host)),
        port_(std::move(port)),
        done_(std::move(done)) {
    request_.method(bhttp::verb::post);
    request_.target(target);
    request_.version(11);
    request_.set(bhttp::field::host, authority);
    request_.set(bhttp::field::content_type, "application/json");
    request_.set(bhttp::field::connection, "close");
    request_.body() = std::move(static_cast<SecureString::Base&>(json));
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    request_.prepare_payload();
    parser_.body_limit(max_reply_bytes);
  }

  // Runs when the last handler lets go, which includes handlers dropped unrun with the
  // `io_context`.
  ~Exchange() {
    wipeText(request_.body());
    wipeText(parser_.get().body());
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Needs a `shared_ptr` to exist already, so it can't be part of the constructor.
  void Start(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // An error here means `finish` cancelled the wait.
      if (ec) return;
      // Set before the cancels: the aborted step reaches `finish` with a plain cancellation error,
      // and this flag turns it into "timed out".
      self->timed_out_ = true;
      self->resolver_.cancel();
      self->stream_.cancel();
    });
    resolver_.async_resolve(
        host_, port_,
        [self = shared_from_this()](error_code ec, tcp::resolver::results_type found) {
          if (ec) return self->finish(ec, "lookup " + self->host_);
          self->connect(found);
        });
  }

 private:
  void connect(const tcp::resolver::results_type& found) {
    // Tries the found endpoints in turn until one accepts.
    stream_.async_connect(found, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      if (ec) return self->finish(ec, "connect");
      bhttp::async_write(self->stream_, self->request_, [self](error_code ec, size_t) {
        if (ec) return self->finish(ec, "write");
        bhttp::async_read(self->stream_, self->buffer_, self->parser_,
                          [self](error_code ec, size_t) { self->finish(ec, "read"); });
      });
    });
  }

  void finish(error_code ec, const std::string& step) {
    // A wait left pending would keep the exchange, and its secrets, in memory until the deadline.
    timer_.cancel();
    error_code ignored;
    // Errors are ignored, since after a failed lookup the socket was never opened.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    HTTPClient::Done done = std::move(done_);
    if (!done) return;
    if (timed_out_) return done(Fail(url_ + ": timed out"));
    if (ec == bhttp::error::body_limit) return done(Fail(url_ + ": reply too large"));
    if (ec)
      return done(Fail(Sprintf("%s: %s: %s", url_.c_str(), step.c_str(), ec.message().c_str())));
    auto& message = parser_.get();
    ClientReply reply;
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message)
      reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    static_cast<SecureString::Base&>(reply.body) = std::move(message.body());
    // Moving a short text copies its characters, so the parser's copy is wiped before the callback
    // runs.
    wipeText(message.body());
    done(std::move(reply));
  }

  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  net::steady_timer timer_;
  std::string url_, host_, port_;
  HTTPClient::Done done_;
  // Members, not locals: the asynchronous operations refer to them until they complete.
  bhttp::request<WipingBody> request_;
  WipingBuffer buffer_;
  bhttp::response_parser<WipingBody> parser_;
  bool timed_out_ = false;
};

}  // namespace

// Order matters: the thread starts last, when `io` and the guard that keeps `run()` from returning
// for lack of work exist.
struct HTTPClient::State {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
};

HTTPClient::HTTPClient() : state_(std::make_unique<State>()) {}

// `stop` makes `run()` return with operations still pending. The join must precede the release of
// `State`, as destroying a joinable `std::thread` terminates the process; so the client can't be
// destroyed on its own thread.
HTTPClient::~HTTPClient() {
  state_->work.reset();
  state_->io.stop();
  state_->thread.join();
}

Result<std::pair<std::string, std::string>> SplitHTTPURL(std::string_view url) {
  if (url.size() < kScheme.size()) return Fail("unsupported URL");
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return Fail("unsupported URL scheme");
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  // Without a slash or query, `slash` is `npos` and this takes the whole rest.
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (target.front() == '?') target.insert(target.begin(), '/');
  // An '@' would mean user information before the host, which is refused.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return Fail("malformed URL");
  return std::pair<std::string, std::string>(std::string(authority), std::move(target));
}

// A URL that can't be split calls `done` right here, on the caller's thread and before returning.
void HTTPClient::Post(std::string url, SecureString json, std::chrono::milliseconds limit,
                      Done done, size_t max_reply_bytes) {
  Result<std::pair<std::string, std::string>> parts = SplitHTTPURL(url);
  if (!parts) return done(Wrap(url, parts.error()));
  std::string host = parts->first, port = "80";
  // An IPv6 literal has colons inside its brackets, so there only "]:" marks a port.
  bool has_port = host.starts_with('[') ? host.find("]:") != std::string::npos
                                        : host.find(':') != std::string::npos;
  if (has_port) {
    Result<std::pair<std::string, std::string>> host_port = SplitHostPort(parts->first);
    if (!host_port) return done(Wrap(url, host_port.error()));
    host = host_port->first;
    port = host_port->second;
  }
  // The resolver takes an IPv6 literal bare, while the Host header keeps the brackets from
  // `parts->first`.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto exchange =
      std::make_shared<Exchange>(state_->io, url, parts->first, host, port, parts->second,
                                 std::move(json), max_reply_bytes, std::move(done));
  // Starting on the client's thread keeps the timer, resolver and stream to that one thread, so
  // they need no lock.
  net::post(state_->io, [exchange, limit] { exchange->Start(limit); });
}

// The callback refers to the local promise, which outlives it because `get` blocks until a value
// is set. Called from inside a `done`, it would block the very thread that has to finish the
// exchange.
Result<ClientReply> HTTPClient::PostJSON(std::string url, SecureString json,
                                         std::chrono::milliseconds limit, size_t max_reply_bytes) {
  std::promise<Result<ClientReply>> outcome;
  std::future<Result<ClientReply>> result = outcome.get_future();
  Post(
      std::move(url), std::move(json), limit,
      [&outcome](Result<ClientReply> reply) { outcome.set_value(std::move(reply)); },
      max_reply_bytes);
  return result.get();
}

}  // namespace qor99::http
