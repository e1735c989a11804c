#include "common/format.h"
#include "common/log.h"
#include "http/network.h"
#include "web/run.h"
#include "web/server_config.h"

namespace qor99::web {

Result<std::string> getLocalIP() {
  Result<std::vector<std::string>> addresses = http::LocalIPv4Addresses();
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return std::string("127.0.0.1");
  return addresses->front();
}

std::string ChooseBaseURL(const Options& options, int port,
                          const std::function<Result<std::string>()>& local_ip) {
  if (!options.external_url.empty()) {
    log::Printf("🌐 Using external URL: %s", options.external_url.c_str());
    return options.external_url;
  }
  if (options.mode != kModeExternal) return "";
  Result<std::string> address = local_ip();
  if (!address || *address == "127.0.0.1") return "";
  // The port the service listens on: a link must reach the service itself.
  std::string url =
      Sprintf("%s://%s:%d", options.tls_cert.empty() ? "http" : "https", address->c_str(), port);
  log::Printf("🌐 Auto-detected external URL: %s", url.c_str());
  return url;
}

}  // namespace qor99::web
