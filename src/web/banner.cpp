// The console text of `Start`: the endpoint summary and the access banner.
#include <charconv>
#include <string>

#include "common/format.h"
#include "common/unicode.h"
#include "http/network.h"
#include "terminal/colors.h"
#include "web/console.h"
#include "web/server.h"

namespace qor99::web {
namespace {

// The terminal's palette, so that both banners look alike.
constexpr std::string_view kTitleColor = terminal::kCyan;
constexpr std::string_view kDevColor = terminal::kYellow;
constexpr std::string_view kAPIsColor = terminal::kGreen;
constexpr std::string_view kWarningColor = terminal::kRed;
constexpr std::string_view kColorReset = terminal::kReset;

std::string rule() {
  std::string out;
  for (int i = 0; i < 60; ++i) out += "─";
  return out;
}

std::string colored(std::string_view color, std::string_view text) {
  return std::string(color).append(text).append(kColorReset);
}

// Reads a leading decimal number (with an optional sign) from `text` into
// `value`; leaves `value` alone when there is none.
void scanInt(std::string_view text, int& value) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  std::from_chars(begin, end, value);
}

}  // namespace

void Server::PrintEndpointSummary() const {
  std::string text;
  auto line = [&text](std::string_view s) { text.append(s).push_back('\n'); };
  line("");
  line("📋 Registered API endpoints:");
  line("   PROOF-BASED (ZERO-KNOWLEDGE):");
  line("   POST /api/generate-with-proof              - Generate wallet mnemonic from proof");
  line(
      "   POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic from proof "
      "(stores in session)");
  line("   POST /api/identity/from-mnemonic           - Get identity from session + index");
  line("");
  line("   LEGACY (DIRECT SECRET - DEPRECATED):");
  line("   POST /api/get-base-mnemonic                - Get base identity mnemonic (direct)");
  line("   POST /api/server/generate                  - Generate wallet mnemonic (direct)");
  line("");
  console::Write(text);
}

void Server::displayServerInfo() const {
  const bool reachable_from_outside = listen_addr_.find("0.0.0.0") != std::string::npos ||
                                      listen_addr_.find("127.0.0.1") == std::string::npos;
  int port = config_.port;
  if (Result<std::pair<std::string, std::string>> parts = http::SplitHostPort(listen_addr_);
      parts && !parts->second.empty()) {
    scanInt(parts->second, port);
  }
  if (port == 0) port = kDefaultPort;

  std::string text;
  auto line = [&text](std::string_view s) { text.append(s).push_back('\n'); };
  line("");
  line(colored(kTitleColor, "🌐 WEB GUI STARTED"));
  line(rule());
  // The addresses come from the command line: shown escaped like every value.
  const std::string listen_addr = unicode::EscapeControls(listen_addr_);
  const std::string external_url = unicode::EscapeControls(external_url_);
  line(Sprintf("   📍 Listening on: %s", listen_addr.c_str()));
  if (dev_mode_)
    line(colored(kDevColor, "   🛠️  DEVELOPMENT MODE - serving frontend from disk"));
  line("   🔗 Access URLs (with token):");
  if (reachable_from_outside) {
    for (const std::string& address : getLocalIPs()) {
      if (address == "127.0.0.1" || address == "::1") continue;
      line(
          Sprintf("      • %s://%s:%d/?token=%s", Scheme(), address.c_str(), port, token_.c_str()));
    }
  }
  line(Sprintf("      • %s://127.0.0.1:%d/?token=%s", Scheme(), port, token_.c_str()));
  line(Sprintf("      • %s://localhost:%d/?token=%s", Scheme(), port, token_.c_str()));
  if (!external_url_.empty())
    line(Sprintf("      • %s/?token=%s", external_url.c_str(), token_.c_str()));
  line("");
  line(colored(kAPIsColor, "   🔧 Server Management APIs:"));
  line(
      "      • POST /api/generate-with-proof              - Generate wallet mnemonic "
      "(ZERO-KNOWLEDGE)");
  line(
      "      • POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic (stored in "
      "session)");
  line("      • POST /api/identity/from-mnemonic           - Get identity from session + index");
  line("      • POST /api/auth/init                        - Initiate browser auth");
  line("      • GET  /api/auth/status                      - Check auth status");
  line("      • GET  /api/auth/result                      - Get auth result");
  line("      • POST /api/auth/approve                     - Approve auth (browser)");
  line("      • POST /api/server/setup                     - Server setup");
  line("      • GET  /api/server/token                     - Get bootstrap token");
  line("      • POST /api/server/bootstrap                 - Bootstrap server");
  line("      • POST /api/server/heartbeat                 - Server heartbeat");
  line("      • GET  /register-server                      - Server registration page");
  line("");
  if (reachable_from_outside && !config_.trust_proxy) {
    line("");
    line(colored(kWarningColor, "    ⚠️ SECURITY WARNING: External access enabled!"));
    line("      • Use firewall rules to restrict access");
    if (!config_.tls) line("      • Consider using HTTPS in production");
    line("");
  }
  line(rule());
  line("");
  line("   📋 Copy the URL above and open in your browser");
  line("      Press Ctrl+C to exit the server");
  line("");
  console::Write(text);
}

}  // namespace qor99::web
