/*
 * Performs GET and POST requests over one reused libcurl handle and turns each outcome into a
 * reply or a typed failure. Create looks a host name up first, pins the addresses found and sets
 * the options that hold for every request. Get and PostJSON both go through perform, which resets
 * the shared State, sets the per-request options and runs the transfer, while the State callbacks
 * gather the body and enforce the size limit. A CurlSession has to outlive the clients made under
 * it.
 */
#include "pam/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <set>

#include "common/format.h"
#include "pam/failure.h"

namespace qor99::pam {
namespace {

constexpr const char* kUserAgent = "pam_qor99/2.0.0";

// Library texts are passed on only after every run of 32 or more hex digits
// is cut out: a sign-in code must not reach a log, whatever a library writes.
std::string redactLongHex(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t run = 0;
    while (i + run < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + run]))) {
      ++run;
    }
    // The whole run goes, so 40 digits become one "[...]", while 31 are copied unchanged.
    if (run >= 32) {
      out += "[...]";
    } else {
      out.append(text.substr(i, run));
    }
    i += run;
    // A run of 0 means the current character is no hex digit; copying it moves i on, and without
    // this the loop would never end.
    if (i < text.size() && run == 0) out += text[i++];
  }
  return out;
}

bool isTLSFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

bool isLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

bool isAddressLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The "host:port:address,address" entry that hands libcurl the addresses of a
// name looked up here, in the calling thread.
Result<std::string> resolveEntry(const ServiceURL& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(service.host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    return std::unexpected(FailureError(
        Failure::kUnreachable,
        Sprintf("cannot look up %s: %s", service.host.c_str(), ::gai_strerror(status))));
  }
  std::set<std::string> addresses;
  bool all_loopback = true;
  for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (item->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr;
    } else if (item->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(item->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(item->ai_family, raw, text, sizeof text) == nullptr) continue;
    all_loopback = all_loopback && isLoopbackAddress(item->ai_addr);
    // IPv6 goes in brackets because the colon already separates the parts of the entry.
    addresses.insert(item->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) {
    return std::unexpected(FailureError(
        Failure::kUnreachable, Sprintf("cannot look up %s: no address", service.host.c_str())));
  }
  // One address outside loopback is enough to refuse, since libcurl may connect to any address in
  // the entry. The empty list was turned away above, where all_loopback would still be true.
  if (service.scheme == "http" && !all_loopback) {
    return std::unexpected(FailureError(
        Failure::kUnreachable,
        Sprintf("%s has an address that is not a loopback address, so plain http:// is refused",
                service.host.c_str())));
  }
  std::string entry = service.host + ":" + std::to_string(service.port) + ":";
  bool first = true;
  for (const std::string& address : addresses) {
    if (!first) entry += ",";
    entry += address;
    first = false;
  }
  return entry;
}

}  // namespace

CurlSession::CurlSession() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

CurlSession::~CurlSession() {
  if (ok_) curl_global_cleanup();
}

// Holds what libcurl keeps pointers to: the lists, the error buffer and the State itself as
// callback data. It lives on the heap so that its address stays the same when Create moves the
// unique_ptr into the client.
struct HTTPClient::State {
  ServiceURL service;
  std::string ca_file;
  CURL* curl = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* get_headers = nullptr;
  curl_slist* post_headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  SecureString body;
  size_t head_bytes = 0;
  bool too_large = false;

  ~State() {
    // The handle goes first because it still refers to the lists freed after it.
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    curl_slist_free_all(get_headers);
    curl_slist_free_all(post_headers);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    size_t bytes = size * count;
    // Checked before appending, so the body never passes 65536 bytes: with 65000 held, a piece of
    // 536 fits and one of 537 is refused.
    if (state->body.size() + bytes > kMaxReplyBytes) {
      state->too_large = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    state->body.append(data, bytes);
    return bytes;
  }

  // Header text is ignored and only its size is summed, apart from the body's, so head and body
  // each have the full limit.
  static size_t OnHeader(char* /*data*/, size_t size, size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    size_t bytes = size * count;
    state->head_bytes += bytes;
    if (state->head_bytes > kMaxReplyBytes) {
      state->too_large = true;
      return 0;
    }
    return bytes;
  }
};

HTTPClient::HTTPClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

HTTPClient::~HTTPClient() = default;

Result<std::unique_ptr<HTTPClient>> HTTPClient::Create(const ServiceURL& service,
                                                       const std::string& ca_file,
                                                       HTTPLimits limits) {
  auto state = std::make_unique<State>();
  state->service = service;
  state->ca_file = ca_file;
  if (!isAddressLiteral(service.host)) {
    Result<std::string> entry = resolveEntry(service);
    if (!entry) return std::unexpected(entry.error());
    state->resolve = curl_slist_append(nullptr, entry->c_str());
  }
  state->curl = curl_easy_init();
  state->get_headers = curl_slist_append(nullptr, "Accept: application/json");
  state->post_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // curl_slist_append starts a new list when given null, so going on after a failure would yield a
  // list that lacks the earlier headers yet passes the null check below.
  if (state->post_headers != nullptr) {
    state->post_headers = curl_slist_append(state->post_headers, "Accept: application/json");
  }
  if (state->post_headers != nullptr) {
    // A name with no value removes the header: libcurl then sends no "Expect: 100-continue" and
    // does not wait for a go-ahead before the body.
    state->post_headers = curl_slist_append(state->post_headers, "Expect:");
  }
  if (state->curl == nullptr || state->get_headers == nullptr || state->post_headers == nullptr ||
      (!isAddressLiteral(service.host) && state->resolve == nullptr)) {
    return std::unexpected(FailureError(Failure::kUnreachable, "libcurl cannot start"));
  }

  CURL* curl = state->curl;
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  // An empty proxy turns proxies off, including those named in the environment.
  set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request.count())));
  set(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes)));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  if (!ca_file.empty()) set(curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()));
  if (state->resolve != nullptr) set(curl_easy_setopt(curl, CURLOPT_RESOLVE, state->resolve));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state->error));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::OnBody));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, state.get()));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &State::OnHeader));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, state.get()));
  if (!ok) return std::unexpected(FailureError(Failure::kUnreachable, "libcurl cannot start"));
  return std::unique_ptr<HTTPClient>(new HTTPClient(std::move(state)));
}

Result<HTTPReply> HTTPClient::Get(std::string_view target) { return perform(target, nullptr); }

Result<HTTPReply> HTTPClient::PostJSON(std::string_view path, std::string_view body) {
  return perform(path, &body);
}

Result<HTTPReply> HTTPClient::perform(std::string_view target, const std::string_view* body) {
  State& state = *state_;
  CURL* curl = state.curl;
  // Built in a wiping buffer: the target can carry a sign-in code.
  SecureString url(state.service.Join(""));
  url.append(target);
  // One State serves all requests, so what the last one left must go: a stale too_large would fail
  // this one, and old error text could be reported as its cause.
  state.body.Wipe();
  state.head_bytes = 0;
  state.too_large = false;
  state.error[0] = '\0';

  bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
  if (body != nullptr) {
    // libcurl does not copy POSTFIELDS, so the body must stay alive until curl_easy_perform
    // returns. Its size is given because a string_view need not end in a null byte.
    ok = ok && curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
         // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): its size is set next
         curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(body->size())) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state.post_headers) == CURLE_OK;
  } else {
    // The handle keeps its method between requests, and setting POSTFIELDS below makes it POST
    // even after a GET, so GET is chosen anew each time.
    ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state.get_headers) == CURLE_OK;
  }
  const std::string where = state.service.HostAndPort();
  if (!ok) return std::unexpected(FailureError(Failure::kUnreachable, where + ": libcurl refused"));

  CURLcode code = curl_easy_perform(curl);
  // The body of a POST is the caller's; libcurl must not look at it again.
  (void)curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  // Comes before the general error check: a callback that stops the transfer shows up as
  // CURLE_WRITE_ERROR, which would otherwise be reported as kUnreachable. CURLE_FILESIZE_EXCEEDED
  // comes when the announced length is already over the limit.
  if (state.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    state.body.Wipe();
    return std::unexpected(
        FailureError(Failure::kBadReply,
                     Sprintf("%s: reply larger than %zu bytes", where.c_str(), kMaxReplyBytes)));
  }
  if (code != CURLE_OK) {
    state.body.Wipe();
    // libcurl may leave the buffer empty, in which case the general text for the code is used. The
    // copy is taken before the buffer is wiped.
    std::string cause = state.error[0] != '\0' ? state.error : curl_easy_strerror(code);
    SecureWipe(state.error, sizeof state.error);
    return std::unexpected(
        FailureError(isTLSFailure(code) ? Failure::kUntrusted : Failure::kUnreachable,
                     where + ": " + redactLongHex(cause)));
  }
  // CURLE_OK means only that the exchange completed; a 404 or 500 arrives here too, and the caller
  // has to judge the status.
  HTTPReply reply;
  (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(state.body);
  return reply;
}

}  // namespace qor99::pam
