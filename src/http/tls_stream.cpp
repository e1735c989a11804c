#include "http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

namespace qor99::http::wire::tls_detail {
namespace {

// The least room offered to a socket read, and the most: a whole record
// (16 KiB of text, up to 2 KiB of expansion, a 5-byte header).
constexpr size_t kMinInput = 2 * 1024;
constexpr size_t kMaxInput = 16 * 1024 + 2048 + 5;

// The BIO type, made once for the process.
BIO_METHOD* makeMethod(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                       long (*control)(BIO*, int, long, void*)) {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qor99 TLS");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, write);
  BIO_meth_set_read(method, read);
  BIO_meth_set_ctrl(method, control);
  return method;
}

}  // namespace

Engine::Engine(SSL_CTX* context) : ssl_(SSL_new(context)) {
  static BIO_METHOD* const kMethod = makeMethod(bioWrite, bioRead, bioControl);
  BIO* bio = kMethod != nullptr ? BIO_new(kMethod) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    // Out of memory: every step fails, and the connection closes.
    BIO_free(bio);
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the SSL object owns it now
  SSL_set_accept_state(ssl_);
}

Engine::~Engine() { SSL_free(ssl_); }

Step Engine::Handshake() {
  if (ssl_ == nullptr) return {.error = boost::asio::error::no_memory};
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  return result == 1 ? Step{} : failed(result);
}

Step Engine::Read(boost::asio::mutable_buffer into) {
  if (ssl_ == nullptr) return {.error = boost::asio::error::no_memory};
  if (into.size() == 0) return {};
  ERR_clear_error();
  size_t n = 0;
  if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) return {.error = {}, .bytes = n};
  return failed(0);
}

Step Engine::Write(boost::asio::const_buffer from) {
  if (ssl_ == nullptr) return {.error = boost::asio::error::no_memory};
  if (from.size() == 0) return {};
  ERR_clear_error();
  size_t n = 0;
  // The BIO takes every byte, so OpenSSL writes all of `from` at once.
  if (SSL_write_ex(ssl_, from.data(), from.size(), &n) == 1) return {.error = {}, .bytes = n};
  return failed(0);
}

Step Engine::Shutdown() {
  if (ssl_ == nullptr) return {.error = boost::asio::error::no_memory};
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
    ERR_clear_error();
    int result = SSL_shutdown(ssl_);
    if (result == 1) return {};
    if (result < 0) return failed(result);
  }
  // Read and drop until the client's close_notify (or an error, or the
  // socket's end, which the operation reports).
  char dropped[4096];
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int result = SSL_read_ex(ssl_, dropped, sizeof dropped, &n);
    if (result == 1) continue;
    OPENSSL_cleanse(dropped, sizeof dropped);
    Step step = failed(result);
    if (step.error == boost::asio::error::eof) return {};
    return step;
  }
}

Step Engine::failed(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return {.error = {}, .bytes = 0, .want_input = true};
    case SSL_ERROR_ZERO_RETURN:
      return {.error = boost::asio::error::eof};
    case SSL_ERROR_SSL: {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      return {.error = error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())};
    }
    default:
      ERR_clear_error();
      return {.error = boost::asio::ssl::error::stream_truncated};
  }
}

bool Engine::HasInput() const {
  return input_.size() > 0 || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
}

boost::asio::mutable_buffer Engine::PrepareInput(size_t wanted) {
  return input_.prepare(std::clamp(wanted, kMinInput, kMaxInput));
}

void Engine::CommitInput(size_t n) { input_.commit(n); }

void Engine::OutputSent() { output_.consume(output_.size()); }

void Engine::Release() {
  if (input_.size() == 0) input_.shrink_to_fit();
  if (output_.size() == 0) output_.shrink_to_fit();
}

int Engine::bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* engine = static_cast<Engine*>(BIO_get_data(bio));
  auto n = static_cast<size_t>(size);
  std::memcpy(engine->output_.prepare(n).data(), data, n);
  engine->output_.commit(n);
  return size;
}

int Engine::bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* engine = static_cast<Engine*>(BIO_get_data(bio));
  size_t n = boost::asio::buffer_copy(boost::asio::buffer(data, static_cast<size_t>(size)),
                                      engine->input_.data());
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  engine->input_.consume(n);
  return static_cast<int>(n);
}

long Engine::bioControl(BIO*, int command, long, void*) {
  // OpenSSL flushes after a flight of handshake messages; the output goes
  // out after every step anyway. Nothing else is supported.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace qor99::http::wire::tls_detail
