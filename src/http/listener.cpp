// The listener: accepting, connection counts, the I/O threads.
#include "http/listener.h"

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
#include "http/connection.h"
#include "http/network.h"
#include "http/tls_context.h"

namespace qor99::http {
namespace {

using wire::error_code;
using wire::tcp;
namespace net = wire::net;
namespace beast = wire::beast;

// After a failed accept (out of descriptors, say), wait this long before the next.
constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

size_t threadsFor(size_t configured) {
  return configured != 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Listener::State {
  State(const Dispatcher& dispatcher, const ConnectionLimits& limits,
        std::shared_ptr<TLSContext> tls, TrustedProxies proxies)
      : dispatcher(dispatcher),
        limits(limits),
        tls(std::move(tls)),
        proxies(std::move(proxies)),
        threads(threadsFor(limits.io_threads)),
        io(static_cast<int>(threads)),
        acceptor(net::make_strand(io)),
        retry(acceptor.get_executor()) {}

  // Counts a new connection from `address` in, unless a cap is reached.
  bool Admit(const std::string& address) {
    std::lock_guard lock(mutex);
    if (open >= limits.connections) return false;
    if (proxies.Contains(address)) {
      ++open;
      return true;
    }
    size_t& from_address = per_address[address];
    if (from_address >= limits.connections_per_address) return false;
    ++from_address;
    ++open;
    return true;
  }

  void Leave(const std::string& address) {
    std::lock_guard lock(mutex);
    --open;
    auto found = per_address.find(address);
    if (found != per_address.end() && --found->second == 0) per_address.erase(found);
  }

  void Accept() {
    acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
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
    wire::Admission admission([this, host] { Leave(host); });
    if (tls) {
      auto connection = std::make_shared<wire::Connection<wire::TLSStream>>(
          wire::TLSStream(beast::tcp_stream(std::move(socket)), tls->Context()), dispatcher, limits,
          proxies, std::move(admission), host, peer.port());
      connection->Start();
      return;
    }
    auto connection = std::make_shared<wire::Connection<beast::tcp_stream>>(
        beast::tcp_stream(std::move(socket)), dispatcher, limits, proxies, std::move(admission),
        host, peer.port());
    connection->Start();
  }

  const Dispatcher& dispatcher;
  const ConnectionLimits limits;
  const std::shared_ptr<TLSContext> tls;
  const TrustedProxies proxies;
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

Listener::Listener(const Dispatcher& dispatcher, const ConnectionLimits& limits,
                   std::shared_ptr<TLSContext> tls, TrustedProxies proxies)
    : state_(std::make_unique<State>(dispatcher, limits, std::move(tls), std::move(proxies))) {}

Listener::~Listener() = default;

Result<int> Listener::Bind(const std::string& host, int port) {
  error_code ec;
  tcp::endpoint endpoint;
  net::ip::address address = net::ip::make_address(host, ec);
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
  net::post(state_->acceptor.get_executor(), [this] { state_->Accept(); });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < state_->threads; ++i) threads.emplace_back([this] { state_->io.run(); });
  state_->io.run();
  for (std::thread& thread : threads) thread.join();
}

void Listener::Stop() {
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

}  // namespace qor99::http
