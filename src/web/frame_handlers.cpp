// The console page, the static front-end files, the front-end file reader and
// the health probe.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "common/settings.h"
#include "http/static_files.h"
#include "web/handler.h"
#include "web/server.h"

namespace qor99::web {
namespace {

constexpr std::string_view kPagePath = "/";
constexpr std::string_view kPageFile = "qor.html";
constexpr std::string_view kStaticPrefix = "/static/";

// What the console page offers for secrets it suggests, and the cities of its
// clock: 36 names, in this order.
constexpr std::string_view kAllowedChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?";
constexpr std::string_view kTimezones =
    "Phnom Penh, Ho Chi Minh, Kuala Lumpur, Singapore, Jakarta, Hong Kong, Taipei, Manila, "
    "Shanghai, Seoul, "
    "Tokyo, Perth, Sydney, Kolkata, Dhaka, Karachi, Dubai, Riyadh, Nairobi, Istanbul, Moscow, "
    "Helsinki, "
    "Athens, Berlin, Paris, London, Reykjavik, Accra, Sao Paulo, Buenos Aires, New York, Toronto, "
    "Chicago, "
    "Denver, Los Angeles, Honolulu";

// What a browser gets at "/" without the token: where to find it. Fixed text,
// nothing from the request.
constexpr std::string_view kTokenNeededPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'">
<meta name="referrer" content="no-referrer">
<title>Access token needed · QOR-99</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/static/auth.css">
</head>
<body>
<main class="card">
  <div class="logo">KAVO <span class="accent">QOR-99</span></div>
  <div class="warning" id="tokenNeeded">
    This console opens only with the access token of this run of the service.
  </div>
  <div class="info">
    <p>The token is made fresh every time the service starts and is printed where it was
    started: in the line <code>🔐 Access token: …</code> and in the access URLs, which end in
    <code>/?token=…</code>. Open one of those URLs, or add <code>?token=</code> and the
    token to this address.</p>
    <p>For the installed service, the journal has it:
    <code>journalctl -u qor99 -o cat | grep 'Access token'</code></p>
  </div>
</main>
</body>
</html>
)";

// Whether the client asked for a page (a browser) rather than JSON.
bool wantsPage(const HTTPRequest& http) {
  return http.GetHeaderValue("Accept").find("text/html") != std::string::npos;
}

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

Result<std::string> readRegularFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    int err = errno;
    return Fail(Sprintf("open %s: %s", path.c_str(), Error::FromErrno(err).Message().c_str()));
  }
  if (!S_ISREG(info.st_mode)) return Fail(Sprintf("read %s: is a directory", path.c_str()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Sprintf("open %s: cannot read", path.c_str()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

Result<std::string> Server::readFrontendFile(std::string_view name) const {
  if (dev_mode_) return readRegularFile(std::string(kDevFrontendDirectory).append(name));
  std::string embedded_name = std::string(kEmbeddedFrontendPrefix).append(name);
  if (auto bytes = FindEmbedded(frontend_, embedded_name)) return std::string(*bytes);
  return Fail(Sprintf("open %s: file does not exist", embedded_name.c_str()));
}

void Server::handleIndex(const Request& request, Response& response) const {
  if (request.http.path != kPagePath)
    return SendPlainTextError(response, "404 page not found", 404);
  // The page carries the token, so only a holder of the token gets it. A
  // browser without it is told where the token is; API clients get the JSON.
  if (!hasValidToken(request.http)) {
    if (!wantsPage(request.http)) return RejectUnauthorized(request, response);
    response.status = 401;
    response.SetContent(std::string(kTokenNeededPage), kHTMLContentType);
    if (audit_logger_ != nullptr)
      audit_logger_->LogAPIEvent("/", request.http.method, ClientAddress(request.http), 401);
    return;
  }

  Result<std::string> page = readFrontendFile(kPageFile);
  if (!page)
    return SendPlainTextError(response, "Failed to load UI: " + page.error().Message(), 500);
  replaceAll(*page, "{{TOKEN}}", token_);
  replaceAll(*page, "{{VERSION}}", kVersion);
  replaceAll(*page, "{{ALLOWED_CHARS}}", kAllowedChars);
  replaceAll(*page, "{{TIMEZONES}}", kTimezones);
  response.status = 200;
  response.SetContent(std::move(*page), kHTMLContentType);
  if (audit_logger_ != nullptr)
    audit_logger_->LogAPIEvent("/", "GET", ClientAddress(request.http), 200);
}

void Server::handleHealth(const Request&, Response& response) const {
  // A balancer asks here: look at the database itself each time.
  if (database_ != nullptr && !database_->pool->Ping()) {
    json::Value degraded = json::Value::object();
    degraded["status"] = "degraded";
    degraded["database"] = "unreachable";
    return sendAPIResponse(response, degraded, 503);
  }
  // The same bytes every time: encoded once.
  static const std::string kHealth = [] {
    json::Value health = json::Value::object();
    health["status"] = "ok";
    health["version"] = std::string(kVersion);
    return json::Encode(health);
  }();
  response.status = 200;
  response.SetContent(kHealth, kJSONContentType);
}

void Server::handleStatic(const Request& request, Response& response) const {
  std::optional<std::string_view> name = http::StaticFileName(request.http.path, kStaticPrefix);
  if (!name) return SendPlainTextError(response, "404 page not found", 404);
  Result<std::string> bytes = readFrontendFile(*name);
  if (!bytes) return SendPlainTextError(response, "404 page not found", 404);
  http::SendFile(request.http, response, std::move(*bytes), *name);
}

}  // namespace qor99::web
