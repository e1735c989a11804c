// The listener: accepting, connection counts, the I/O threads; and the
// `Serve`, `Start` and `Stop` of `Server` with their start-up output.
#include "web/listener.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/format.h"
#include "terminal/output.h"
#include "web/connection.h"
#include "web/console.h"
#include "web/network.h"
#include "web/server.h"
#include "web/tls_context.h"

namespace qor99::web {
namespace {

using wire::error_code;
using wire::tcp;
namespace net = wire::net;
namespace beast = wire::beast;

constexpr const char* kFallbackListenAddr = "0.0.0.0:9990";
// After a failed accept (out of descriptors, say), wait this long before the next.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// The host and numeric port to bind for a listen address.
Result<std::pair<std::string, int>> bindTarget(const std::string& address) {
  Result<std::pair<std::string, std::string>> parts = SplitHostPort(address);
  if (!parts) return Wrap("listen tcp", parts.error());
  auto& [host, port_text] = *parts;
  int port = -1;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return Fail(Sprintf("listen tcp: address %s: invalid port", address.c_str()));
  }
  // An address such as ":8080" names no host and binds all IPv4 interfaces.
  if (host.empty()) host = "0.0.0.0";
  return std::pair<std::string, int>(host, port);
}

std::string lowerFirst(std::string text) {
  // The cast matters because std::tolower is undefined for negative char values, which bytes above
  // 127 can be.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

size_t threadsFor(size_t configured) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one thread is used.
  return configured != 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// State shared by the I/O threads. The acceptor and the retry timer are used on one strand, so
// they need no lock, while the counts are guarded by the mutex. Members are initialised in
// declaration order, so threads has to stay before io, and io before the acceptor built on it.
struct Listener::State {
  State(const Server& server, const ConnectionLimits& limits, std::shared_ptr<TLSContext> tls)
      : server(server),
        limits(limits),
        tls(std::move(tls)),
        threads(threadsFor(limits.io_threads)),
        io(static_cast<int>(threads)),
        acceptor(net::make_strand(io)),
        retry(acceptor.get_executor()) {}

  // Counts a new connection from `address` in, unless a cap is reached.
  bool Admit(const std::string& address) {
    // Both caps are tested before either count moves, so a refusal must not be followed by Leave.
    // With a cap of 2 per address, the third connection from one address finds 2 and is refused
    // while the total stays as it was.
    std::lock_guard lock(mutex);
    if (open >= limits.connections) return false;
    size_t& from_address = per_address[address];
    if (from_address >= limits.connections_per_address) return false;
    ++from_address;
    ++open;
    return true;
  }

  void Leave(const std::string& address) {
    std::lock_guard lock(mutex);
    --open;
    // The entry is erased when its count reaches 0, so the map does not grow with every address
    // ever seen.
    auto found = per_address.find(address);
    if (found != per_address.end() && --found->second == 0) per_address.erase(found);
  }

  void Accept() {
    // Each accepted socket gets a strand of its own: handlers of one connection do not overlap,
    // while different connections can run on different threads. One accept is pending at a time,
    // and its completion starts the next.
    acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
      // An accept may already have completed when Stop closes the acceptor. Its handler then sees
      // no error, so is_open is tested too, or the loop would go on after the stop.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // A lack of descriptors would make an immediate new accept fail again and spin the thread,
        // hence the timer. Cancelling it gives the wait an error, and no further accept is
        // started.
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](error_code wait) {
          if (!wait) Accept();
        });
        return;
      }
      OnAccepted(std::move(socket));
      Accept();
    });
  }

  void OnAccepted(tcp::socket socket) {
    error_code ec;
    // This fails when the peer has already gone; returning destroys the socket before anything was
    // counted.
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    net::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    std::string host = address.to_string();
    if (!Admit(host)) {
      socket.close(ec);  // over a cap: closed at once
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Created only after Admit succeeded and then moved into the connection, so that the place
    // taken is given back through Leave when the connection goes.
    wire::Admission admission([this, host] { Leave(host); });
    if (tls) {
      auto connection = std::make_shared<wire::Connection<wire::TLSStream>>(
          wire::TLSStream(beast::tcp_stream(std::move(socket)), tls->Context()), server, limits,
          std::move(admission), host, peer.port());
      connection->Start();
      return;
    }
    auto connection = std::make_shared<wire::Connection<beast::tcp_stream>>(
        beast::tcp_stream(std::move(socket)), server, limits, std::move(admission), host,
        peer.port());
    connection->Start();
  }

  const Server& server;
  const ConnectionLimits limits;
  const std::shared_ptr<TLSContext> tls;
  const size_t threads;
  mutable std::mutex mutex;
  size_t open = 0;
  std::map<std::string, size_t> per_address;
  // Declared after the counts: destroying it drops the connections, which
  // give their counts back.
  net::io_context io;
  tcp::acceptor acceptor;
  net::steady_timer retry;
};

Listener::Listener(const Server& server, const ConnectionLimits& limits,
                   std::shared_ptr<TLSContext> tls)
    : state_(std::make_unique<State>(server, limits, std::move(tls))) {}

Listener::~Listener() = default;

Result<int> Listener::Bind(const std::string& host, int port) {
  error_code ec;
  tcp::endpoint endpoint;
  net::ip::address address = net::ip::make_address(host, ec);
  // A literal address needs no lookup. Any other host is resolved with a blocking call, and only
  // the first result is tried.
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(state_->io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
      return Fail(Sprintf("lookup %s: %s", host.c_str(), ec.message().c_str()));
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor& acceptor = state_->acceptor;
  // Reads ec at the moment of the call and closes the acceptor with a separate error code. A taken
  // port gives "bind: address already in use".
  auto failed = [&](const char* step) {
    std::string cause = lowerFirst(std::strerror(ec.value()));
    error_code ignored;
    acceptor.close(ignored);
    return Fail(Sprintf("%s: %s", step, cause.c_str()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  // SO_REUSEADDR only: a restart may bind while old connections linger, but a
  // second instance must not share the port.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return static_cast<int>(acceptor.local_endpoint().port());
}

void Listener::Run() {
  // run() returns at once when it has no work, so the first accept is queued before any thread
  // enters it.
  net::post(state_->acceptor.get_executor(), [this] { state_->Accept(); });
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread is an I/O thread too: 4 threads means 3
  // started here. Run returns only after all of them have left run().
  for (size_t i = 1; i < state_->threads; ++i) threads.emplace_back([this] { state_->io.run(); });
  state_->io.run();
  for (std::thread& thread : threads) thread.join();
}

void Listener::Stop() {
  // Only posts, so it can be called from any thread and does not wait for the end. On the strand,
  // the close cannot race with Accept. When posted before Run, it stays queued until run() starts.
  net::post(state_->acceptor.get_executor(), [this] {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    state_->io.stop();
  });
}

size_t Listener::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

Result<> Server::Serve(const std::function<void(int port)>& on_listening) {
  console::Line(Sprintf("🔍 DEBUG - listenAddr before server start: %s",
                        console::Quote(listen_addr_).c_str()));
  console::Line(Sprintf("🔍 DEBUG - config.Port: %d", config_.port));
  console::Line(Sprintf("🔍 DEBUG - config.Mode: %s", config_.mode.c_str()));
  console::Line(
      Sprintf("🔍 DEBUG - config.CustomAddr: %s", console::Quote(config_.custom_addr).c_str()));
  console::Line(Sprintf("🔍 DEBUG - externalURL: %s", console::Quote(external_url_).c_str()));
  if (listen_addr_.empty()) {
    console::Line(
        Sprintf("⚠️  WARNING: listenAddr is empty, forcing to %s", kFallbackListenAddr));
    listen_addr_ = kFallbackListenAddr;
  }
  PrintEndpointSummary();
  displayServerInfo();

  console::Line(
      Sprintf("🚀 Starting %s server on %s", config_.tls ? "HTTPS" : "HTTP", listen_addr_.c_str()));
  if (audit_logger_ != nullptr) {
    audit_logger_->LogSystemEvent("WEB_SERVER_START", "QOR-99 web server starting",
                                  Sprintf("addr=%s, mode=%s, external=%s", listen_addr_.c_str(),
                                          config_.mode.c_str(), external_url_.c_str()));
  }

  Result<std::pair<std::string, int>> target = bindTarget(listen_addr_);
  if (!target) return std::unexpected(target.error());
  Listener listener(*this, config_.limits, config_.tls);
  Result<int> port = listener.Bind(target->first, target->second);
  if (!port) return Wrap("listen tcp " + listen_addr_, port.error());
  {
    std::lock_guard lock(listener_mutex_);
    // A Stop that came before this point found no listener to stop and left only the flag. Testing
    // it under the same lock that publishes stop_listener_ means that no request falls between the
    // two.
    if (stop_requested_) return {};
    stop_listener_ = [&listener] { listener.Stop(); };
  }
  if (on_listening) on_listening(*port);
  listener.Run();
  {
    // The callback refers to a local listener, so it is cleared before that goes. Stop calls it
    // with the lock held, so no call can still be under way afterwards.
    std::lock_guard lock(listener_mutex_);
    stop_listener_ = nullptr;
  }
  // Jobs still on the worker pool hold connections of this listener: they
  // end (or are refused) before the listener goes.
  workers_.Stop();
  return {};
}

void Server::Start() {
  if (Result<> served = Serve(); !served) {
    terminal::WriteError("❌ Server error: " + served.error().Message() + "\n");
    std::exit(1);
  }
}

void Server::Stop() {
  std::lock_guard lock(listener_mutex_);
  stop_requested_ = true;
  if (stop_listener_) stop_listener_();
}

}  // namespace qor99::web
