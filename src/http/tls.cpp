#include "http/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/format.h"
#include "common/secure.h"
#include "http/tls_context.h"

namespace qor99::http {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites: forward-secret (ECDHE) key exchange and AEAD ciphers only,
// the strongest first. TLS 1.3 has only such suites.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kCiphers13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string errnoCause(int error) { return lowerFirst(std::strerror(error)); }

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Reads one of the two files into `text`: a regular file of at most
// kMaxTLSFileBytes. For the key, the file must not be open to group or others.
template <class Text>
[[nodiscard]] Result<> readPEMFile(const char* what, const std::string& path, bool private_key,
                                   Text& text) {
  // Non-blocking, so that a FIFO given by mistake cannot stall the start.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0)
    return Fail(Sprintf("%s %s: %s", what, path.c_str(), errnoCause(errno).c_str()));
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0)
    return Fail(Sprintf("%s %s: %s", what, path.c_str(), errnoCause(errno).c_str()));
  if (!S_ISREG(status.st_mode))
    return Fail(Sprintf("%s %s: not a regular file", what, path.c_str()));
  if (private_key && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail(
        Sprintf("%s %s is open to group or others (mode %04o); make it private: chmod 600 %s", what,
                path.c_str(), static_cast<unsigned>(status.st_mode & 07777), path.c_str()));
  }
  text.clear();
  text.resize(kMaxTLSFileBytes + 1);
  size_t size = 0;
  while (size < text.size()) {
    ssize_t n = ::read(fd.Get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Sprintf("%s %s: %s", what, path.c_str(), errnoCause(errno).c_str()));
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > kMaxTLSFileBytes)
    return Fail(Sprintf("%s %s: larger than %zu bytes", what, path.c_str(), kMaxTLSFileBytes));
  text.resize(size);
  return {};
}

// OpenSSL's reason for a failed load, or a plain one when it has none.
std::string loadCause(const boost::system::error_code& ec, const char* fallback) {
  std::string message = ec.message();
  if (message.empty() || message == "unspecified system error" || message == "Success")
    return fallback;
  return message;
}

// OpenSSL's reason for the last failure (and its queue emptied), or `fallback`.
std::string openSSLCause(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string cause = reason != nullptr ? reason : fallback;
  ERR_clear_error();
  return cause;
}

// The passphrase callback: there is nobody to ask.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::shared_ptr<TLSContext>> LoadTLSContext(const std::string& cert_file,
                                                   const std::string& key_file) {
  std::string certificate;
  if (Result<> read = readPEMFile("TLS certificate", cert_file, false, certificate); !read)
    return std::unexpected(read.error());
  SecureString key;
  if (Result<> read = readPEMFile("TLS key", key_file, true, key); !read)
    return std::unexpected(read.error());
  if (key.find("ENCRYPTED") != std::string::npos) {
    return Fail(Sprintf("TLS key %s is protected by a passphrase; give the key without one",
                        key_file.c_str()));
  }

  std::shared_ptr<TLSContext> tls;
  try {
    tls = std::make_shared<TLSContext>();
  } catch (const boost::system::system_error& error) {
    return Fail(Sprintf("TLS context: %s", error.what()));
  }
  ssl::context& context = tls->Context();
  SSL_CTX* native = context.native_handle();
  // Never ask on the terminal for a passphrase.
  SSL_CTX_set_default_passwd_cb(native, noPassphrase);

  boost::system::error_code ec;
  context.use_certificate_chain(boost::asio::buffer(certificate), ec);
  if (ec) {
    return Fail(Sprintf("TLS certificate %s: %s", cert_file.c_str(),
                        loadCause(ec, "no PEM certificate found").c_str()));
  }
  // The key is read here rather than by the context, so that a key of
  // another certificate is told apart from a malformed one.
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), &BIO_free);
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> private_key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, noPassphrase, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!private_key) {
    return Fail(Sprintf("TLS key %s: %s", key_file.c_str(),
                        openSSLCause("no PEM private key found").c_str()));
  }
  if (X509_check_private_key(SSL_CTX_get0_certificate(native), private_key.get()) != 1) {
    ERR_clear_error();
    return Fail(Sprintf("TLS key %s does not belong to the certificate %s", key_file.c_str(),
                        cert_file.c_str()));
  }
  if (SSL_CTX_use_PrivateKey(native, private_key.get()) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return Fail(Sprintf("TLS key %s: %s", key_file.c_str(),
                        openSSLCause("the key cannot be used").c_str()));
  }

  bool configured = SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_cipher_list(native, kCiphers12) == 1 &&
                    SSL_CTX_set_ciphersuites(native, kCiphers13) == 1 &&
                    SSL_CTX_set1_groups_list(native, kGroups) == 1;
  if (!configured) return Fail("TLS context: the protocol settings were refused");
  // Requests carry secrets: the decrypted copy OpenSSL keeps is wiped once
  // read.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_CLEANSE_PLAINTEXT);
  // Idle connections give their record buffers back (tls_stream.h).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  return tls;
}

std::string MarkCookieSecure(std::string_view set_cookie) {
  size_t start = set_cookie.find(';');
  while (start != std::string_view::npos) {
    size_t end = set_cookie.find(';', start + 1);
    std::string_view attribute = set_cookie.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    while (!attribute.empty() && (attribute.front() == ' ' || attribute.front() == '\t'))
      attribute.remove_prefix(1);
    while (!attribute.empty() && (attribute.back() == ' ' || attribute.back() == '\t'))
      attribute.remove_suffix(1);
    if (std::ranges::equal(attribute, std::string_view("secure"), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return std::string(set_cookie);
    start = end;
  }
  return std::string(set_cookie) + "; Secure";
}

}  // namespace qor99::http
