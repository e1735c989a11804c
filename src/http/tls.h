// HTTPS for the listener: a certificate and key from two files, checked
// once at start and turned into the TLS settings every
// connection shares.
//
// `LoadTLSContext` reads both files (PEM, at most 1 MiB each, regular files
// only), refuses a key file that its group or others may read, and checks
// that the key belongs to the certificate. The context it makes offers TLS 1.2
// and 1.3 only, ECDHE key exchange with AEAD ciphers in the server's order of
// preference, no compression and no renegotiation. An encrypted key is
// refused (there is nobody to ask for its passphrase).
//
// Memory: a TLS connection waiting for its next request holds no record or
// I/O buffer (tls_stream.h), only OpenSSL's state for it: in all about 17 kB
// per idle connection (OpenSSL 3.0, TLS 1.3; the SSL object about 8 kB, the
// session and its keys about 6 kB, the connection's own state 3 kB), where a
// connection over Asio's TLS stream held 75 kB. OpenSSL wipes the decrypted
// bytes it keeps once they are read.
//
// Thread safety: loading runs once at start-up; the context is then shared
// read-only by every connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qor99::http {

// The TLS settings of the listener. Defined in tls_context.h, which only the
// listener and the TLS code include (it brings in Asio).
class TLSContext;

// The largest certificate or key file read.
inline constexpr size_t kMaxTLSFileBytes = 1 << 20;

// Loads and checks the pair. Errors name the file and the cause, for example
// "TLS key /etc/qor99/key.pem is readable by group or others (mode 0644); make
// it private: chmod 600 /etc/qor99/key.pem".
[[nodiscard]] Result<std::shared_ptr<TLSContext>> LoadTLSContext(const std::string& cert_file,
                                                                 const std::string& key_file);

// A Set-Cookie value with the Secure attribute added when it has none: over
// HTTPS a cookie must never travel back over plain HTTP.
std::string MarkCookieSecure(std::string_view set_cookie);

}  // namespace qor99::http
