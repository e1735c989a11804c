// The listener: accepting, connection counts, the I/O threads.
#include "http/listener.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/format.h"
#include "http/connection.h"
#include "http/connection_counts.h"
#include "http/network.h"
#include "http/tls_context.h"

namespace qor99::http {
namespace {

using wire::error_code;
using wire::tcp;
namespace net = wire::net;

// After a failed accept (out of descriptors, say), wait this long before the next.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Memory is given back to the system at most this often.
constexpr std::chrono::seconds kTrimInterval{10};
// Descriptors kept for everything but connections (the listening socket,
// files read and written, outgoing requests).
constexpr rlim_t kReservedDescriptors = 256;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The limits with a connection cap the process can hold open: the soft limit
// on open files is raised as far as the cap needs (and the hard limit
// allows); where it stays short, the cap comes down to it, so that the cap
// (which makes room by closing idle connections) is reached before accepting
// fails for want of descriptors.
ConnectionLimits fitToDescriptors(ConnectionLimits limits) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limits;
  const rlim_t wanted = static_cast<rlim_t>(limits.connections) + kReservedDescriptors;
  if (files.rlim_cur < wanted) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur < wanted) {
    rlim_t room = files.rlim_cur > 2 * kReservedDescriptors ? files.rlim_cur - kReservedDescriptors
                                                            : files.rlim_cur / 2;
    limits.connections = std::max<size_t>(1, static_cast<size_t>(room));
  }
  return limits;
}

size_t threadsFor(size_t configured) {
  return configured != 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Listener::State {
  State(const Dispatcher& dispatcher, const ConnectionLimits& limits,
        std::shared_ptr<TLSContext> tls, TrustedProxies proxies, RequestMetrics* metrics)
      : dispatcher(dispatcher),
        metrics(metrics),
        limits(fitToDescriptors(limits)),
        tls(std::move(tls)),
        proxies(std::move(proxies)),
        threads(threadsFor(limits.io_threads)),
        counts(this->limits, [this] { OnDrained(); }),
        accept_io(1),
        acceptor(accept_io),
        retry(accept_io),
        trim_timer(accept_io) {
    // One per I/O thread, each run by that thread alone: a connection lives
    // on one thread, and its steps need no strand.
    for (size_t i = 0; i < threads; ++i) io.push_back(std::make_unique<net::io_context>(1));
  }

  // Connections dropped with the I/O context no longer post anything to it.
  ~State() { stopping = true; }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Makes, on the accepting thread and all together, the state the reactor
  // of each I/O context keeps for every socket it has seen (Asio keeps it
  // for reuse until the context goes), as much as the connection cap needs:
  // about 180 bytes a connection. Made as connections come, it would sit
  // scattered through the memory the connections used, each piece keeping
  // a page from going back to the system after a burst.
  void ReserveSocketState() {
    const size_t per_context = limits.connections / io.size() + 64;
    std::vector<tcp::socket> sockets;
    sockets.reserve(per_context);
    for (auto& context : io) {
      for (size_t i = 0; i < per_context; ++i) {
        error_code ec;
        tcp::socket& socket = sockets.emplace_back(*context);
        socket.open(tcp::v4(), ec);
        if (ec) break;  // out of descriptors: what was made serves
      }
      sockets.clear();  // closed: their state waits for reuse
    }
  }

  // Connections go to the I/O threads in turn.
  void Accept() {
    net::io_context& next = *io[next_io];
    next_io = (next_io + 1) % io.size();
    acceptor.async_accept(next, [this](error_code ec, tcp::socket socket) {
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

  // On the accepting thread. Only the admission happens here; the connection
  // is made on its own I/O thread, so that what it allocates comes from the
  // serving threads' memory, not from among the accepting thread's long-lived
  // allocations (see `accept_io`).
  void OnAccepted(tcp::socket socket) {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    net::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    std::string host = address.to_string();
    std::unique_ptr<ConnectionCounts::Slot> slot = counts.Admit(host, proxies.Contains(host));
    if (!slot) {
      socket.close(ec);  // over a cap: closed at once
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    net::post(executor, [this, socket = std::move(socket), slot = std::move(slot),
                         host = std::move(host), port = peer.port()]() mutable {
      Serve(std::move(socket), std::move(slot), host, port);
    });
  }

  void Serve(tcp::socket socket, std::unique_ptr<ConnectionCounts::Slot> slot,
             const std::string& host, int port) {
    ConnectionCounts::Slot& admitted = *slot;
    if (tls) {
      auto connection = std::make_shared<wire::Connection<wire::TLSStream>>(
          std::move(socket), tls->Context().native_handle(), dispatcher, limits, proxies, metrics,
          std::move(slot), host, port);
      admitted.Attach(connection);
      connection->Start();
      return;
    }
    auto connection = std::make_shared<wire::Connection<tcp::socket>>(
        std::move(socket), nullptr, dispatcher, limits, proxies, metrics, std::move(slot), host,
        port);
    admitted.Attach(connection);
    connection->Start();
  }

  // After a burst of connections: the memory they used goes back to the
  // system (glibc keeps freed pages otherwise), on the accepting thread, at
  // most every kTrimInterval. Called on the thread where a connection went.
  void OnDrained() {
    if (stopping) return;
    net::post(trim_timer.get_executor(), [this] {
      if (trim_pending) return;
      Clock::time_point due = last_trim + kTrimInterval;
      if (Clock::now() >= due) return Trim();
      trim_pending = true;
      trim_timer.expires_at(due);
      trim_timer.async_wait([this](error_code ec) {
        trim_pending = false;
        if (!ec) Trim();
      });
    });
  }

  void Trim() {
    ::malloc_trim(0);
    last_trim = Clock::now();
  }

  using Clock = std::chrono::steady_clock;

  const Dispatcher& dispatcher;
  RequestMetrics* const metrics;
  const ConnectionLimits limits;
  const std::shared_ptr<TLSContext> tls;
  const TrustedProxies proxies;
  const size_t threads;
  std::atomic<bool> stopping = false;
  // Declared before the I/O context: destroying that drops the connections,
  // which give their places back.
  ConnectionCounts counts;
  // The connections: one context per I/O thread.
  std::vector<std::unique_ptr<net::io_context>> io;
  size_t next_io = 0;  // on the accepting thread
  // Accepting, on a thread of its own. The reactor keeps the state it
  // allocates for every socket it has seen (for reuse) until it goes; made
  // on this thread, it sits in this thread's memory arena, packed, rather
  // than scattered among the connections' freed memory, where every piece
  // would keep a page from going back to the system.
  net::io_context accept_io;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  // On the accepting thread:
  net::steady_timer trim_timer;
  Clock::time_point last_trim;
  bool trim_pending = false;
};

Listener::Listener(const Dispatcher& dispatcher, const ConnectionLimits& limits,
                   std::shared_ptr<TLSContext> tls, TrustedProxies proxies, RequestMetrics* metrics)
    : state_(std::make_unique<State>(dispatcher, limits, std::move(tls), std::move(proxies),
                                     metrics)) {}

Listener::~Listener() = default;

Result<int> Listener::Bind(const std::string& host, int port) {
  error_code ec;
  tcp::endpoint endpoint;
  net::ip::address address = net::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(state_->accept_io);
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
  // Serving goes on, with or without connections, until `Stop`.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> serving;
  for (auto& context : state_->io) serving.push_back(net::make_work_guard(*context));
  net::post(state_->accept_io, [this] {
    state_->ReserveSocketState();
    state_->Accept();
  });
  std::vector<std::thread> threads;
  threads.emplace_back([this] { state_->accept_io.run(); });
  for (size_t i = 1; i < state_->io.size(); ++i)
    threads.emplace_back([this, i] { state_->io[i]->run(); });
  state_->io[0]->run();
  for (std::thread& thread : threads) thread.join();
}

void Listener::Stop() {
  net::post(state_->accept_io, [this] {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    state_->trim_timer.cancel();
    state_->accept_io.stop();
    for (auto& context : state_->io) context->stop();
  });
}

size_t Listener::OpenConnections() const { return state_->counts.Open(); }

size_t Listener::IdleConnections() const { return state_->counts.Idle(); }

}  // namespace qor99::http
