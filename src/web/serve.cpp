// `Serve`, `Start` and `Stop` of `Server`: binding the listen address, the
// start-up output once it is bound, and running the listener until the
// service stops.
#include <charconv>
#include <cstdlib>
#include <utility>

#include "common/format.h"
#include "common/unicode.h"
#include "http/listener.h"
#include "http/network.h"
#include "terminal/colors.h"
#include "terminal/output.h"
#include "web/console.h"
#include "web/server.h"

namespace qor99::web {
namespace {

constexpr const char* kFallbackListenAddr = "0.0.0.0:9990";

// The host and numeric port to bind for a listen address.
Result<std::pair<std::string, int>> bindTarget(const std::string& address) {
  Result<std::pair<std::string, std::string>> parts = http::SplitHostPort(address);
  if (!parts) return Wrap("listen tcp", parts.error());
  auto& [host, port_text] = *parts;
  int port = -1;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return Fail(Sprintf("listen tcp: address %s: invalid port", address.c_str()));
  }
  if (host.empty()) host = "0.0.0.0";
  return std::pair<std::string, int>(host, port);
}

}  // namespace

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

  // Bound first: nothing that reads as a running service (addresses, access
  // URLs, the warning) is printed for an address that cannot be served.
  Result<std::pair<std::string, int>> target = bindTarget(listen_addr_);
  if (!target) return std::unexpected(target.error());
  http::Listener listener(*this, config_.limits, config_.tls, config_.trusted_proxies,
                          request_metrics_.get());
  Result<int> port = listener.Bind(target->first, target->second);
  if (!port) return Wrap("listen tcp " + listen_addr_, port.error());
  if (target->second == 0) {
    // Any free port was asked for: show the one taken.
    listen_addr_ = http::JoinHostPort(target->first, *port);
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
  {
    std::lock_guard lock(listener_mutex_);
    if (stop_requested_) return {};
    stop_listener_ = [&listener] { listener.Stop(); };
    listener_ = &listener;
  }
  if (on_listening) on_listening(*port);
  listener.Run();
  {
    std::lock_guard lock(listener_mutex_);
    stop_listener_ = nullptr;
    listener_ = nullptr;
  }
  // Jobs still on the worker pool hold connections of this listener: they
  // end (or are refused) before the listener goes.
  workers_.Stop();
  return {};
}

void Server::Start(const std::function<void(int port)>& on_listening) {
  if (Result<> served = Serve(on_listening); !served) {
    terminal::WriteError(
        terminal::Colored("❌ Server error: " + unicode::EscapeControls(served.error().Message()),
                          terminal::kRed) +
        "\n");
    std::exit(1);
  }
}

void Server::Stop() {
  std::lock_guard lock(listener_mutex_);
  stop_requested_ = true;
  if (stop_listener_) stop_listener_();
}

}  // namespace qor99::web
