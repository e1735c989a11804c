// A throwaway self-signed certificate and key for HTTPS tests, made with
// OpenSSL: an EC P-256 key and a certificate for "localhost" and 127.0.0.1,
// valid for a day, written as PEM files (the key with mode 0600).
#pragma once

#include <filesystem>
#include <string>

namespace qor99::web::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// A fresh certificate and key; aborts the test program if OpenSSL fails.
TestCertificate MakeTestCertificate();

// Writes `text` to `path` with `mode`.
void WriteFileWithMode(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms mode);

}  // namespace qor99::web::testing
