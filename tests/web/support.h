// Shared pieces of the web service tests: requests built by hand, stand-in
// derivations that count their calls, and a temporary working area.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "audit/logger.h"
#include "common/encoding.h"
#include "common/format.h"
#include "web/derivations.h"
#include "web/handler.h"

namespace qor99::web::testing {

// Gives handler tests the three things they need: requests, a table of derivations and an audit
// log on disk. MakeRequest turns a target string into a parsed HTTPRequest without a socket.
// FakeEngine::Table fills a Derivations table with lambdas that point back at the FakeEngine, so a
// test sets that object's fields to steer results and reads its counter afterwards. AuditTrail
// joins a TempDirectory to a real logger and reads back what was written. Pointers to the
// FakeEngine and the logger are handed out, so both objects must outlive whatever uses them.
inline const std::string kToken =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The address lies in a block reserved for documentation, so it cannot belong to a real client.
inline constexpr const char* kPeer = "192.0.2.7";

using Pairs = std::initializer_list<std::pair<std::string, std::string>>;

// A request as the listener would hand it over: `target` may carry a query
// ("/api/x?token=..."), which is split into the path and parameters.
inline HTTPRequest MakeRequest(const std::string& method, const std::string& target,
                               Pairs headers = {}, const char* peer = kPeer) {
  HTTPRequest request;
  request.method = method;
  request.target = target;
  size_t query = target.find('?');
  // Without a '?', query is npos and substr takes the whole target as the path.
  request.path = target.substr(0, query);
  if (query != std::string::npos) {
    std::string rest = target.substr(query + 1);
    size_t start = 0;
    // The bound is <= because start may equal the size, after a trailing '&' or with an empty
    // query; that pass yields an empty pair, which is skipped. For "a=1&b", start goes 0, 4, 6 and
    // the loop ends.
    while (start <= rest.size()) {
      size_t end = rest.find('&', start);
      if (end == std::string::npos) end = rest.size();
      std::string pair = rest.substr(start, end - start);
      size_t eq = pair.find('=');
      if (!pair.empty()) {
        // Only the first '=' splits, so "a=b=c" gives "a" and "b=c", while a bare "a" gets an
        // empty value. Text is stored as written, with no percent-decoding, and emplace never
        // overwrites an earlier entry.
        request.params.emplace(pair.substr(0, eq),
                               eq == std::string::npos ? "" : pair.substr(eq + 1));
      }
      start = end + 1;
    }
  }
  for (const auto& [name, value] : headers) request.headers.emplace(name, value);
  request.remote_addr = peer;
  request.remote_port = 51234;
  return request;
}

// n words "<prefix>0 <prefix>1 ..." - enough like a mnemonic to be split and counted.
inline std::string FakeWords(const std::string& prefix, int64_t count) {
  // A prefix "w" with count 3 gives "w0 w1 w2"; a count of zero or less gives an empty string.
  std::string words;
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0) words.push_back(' ');
    words += prefix + std::to_string(i);
  }
  return words;
}

// Stand-ins for the engine that answer instantly, follow the engine's
// refusals that the handlers rely on, and count every derivation.
class FakeEngine {
 public:
  std::atomic<int> derivations = 0;
  // When set, every derivation fails with this text.
  std::string fail_with;
  // Words the base-mnemonic derivations return (9 unless a test breaks it).
  int64_t base_words = 9;

  // The counting lambdas capture this and read the fields at call time, so a test can change
  // fail_with after handing the table out. Every table from one engine shares its counter.
  Derivations Table() {
    Derivations table;
    table.derive_mnemonic_from_entropy = [this](ByteView entropy,
                                                int64_t count) -> Result<SecureString> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      // This also guarantees the two bytes that first(2) reads below.
      if (entropy.size() < 32) return Fail("entropy too short: need at least 32 bytes");
      // The prefix shows which entropy arrived: bytes 0x01 0x23 give "e0123w0 e0123w1 ...". Only a
      // request for 9 words is replaced by base_words; other counts are honoured.
      return SecureString(
          FakeWords("e" + HexEncode(entropy.first(2)) + "w", count == 9 ? base_words : count));
    };
    table.derive_bip39_mnemonic_from_entropy = [this](ByteView entropy,
                                                      int64_t count) -> Result<SecureString> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      if (count != 12 && count != 24) {
        return Fail(Sprintf("invalid BIP39 word count: %lld (must be 12 or 24)",
                            static_cast<long long>(count)));
      }
      return SecureString(FakeWords("b" + HexEncode(entropy.first(2)) + "w", count));
    };
    table.derive_identity_from_mnemonic = [this](std::span<const std::string_view> words,
                                                 int64_t index) -> Result<engine::KAVOIdentity> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      // Guards words[8] below, and is the refusal met by a base mnemonic made with base_words
      // other than 9.
      if (words.size() != 9) return Fail("identity mnemonic must be exactly 9 words");
      engine::KAVOIdentity identity;
      identity.identity_index = index;
      identity.first_name = std::string(words[0]);
      identity.last_name = std::string(words[8]);
      identity.full_name = identity.first_name + "." + identity.last_name;
      // Index 999 still gives "user.kavo"; 1000 gives "device.kavo".
      identity.user_identity = index < 1000 ? "user.kavo" : "device.kavo";
      identity.fingerprint = "fp";
      identity.full_fp = "full-fp";
      identity.mode = "qor99";
      identity.created_at = 1700000000;
      return identity;
    };
    // Neither counted nor affected by fail_with. The length test comes first, so "1234567" is
    // refused as too short and "12345678" as numbers only, while "1234567a" passes.
    table.validate_secret = [](std::string_view secret) -> Result<> {
      if (secret.size() < 8) return Fail("secret must be at least 8 characters");
      if (secret.find_first_not_of("0123456789") == std::string_view::npos) {
        return Fail("secret cannot be numbers only - please include letters or symbols");
      }
      return {};
    };
    // validate is a copy taken here, so validate_secret must be assigned before this point, and
    // replacing it in the table later does not change this derivation.
    table.derive_base_identity_mnemonic = [this, validate = table.validate_secret](
                                              std::string_view secret,
                                              std::string_view) -> Result<SecureString> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      if (Result<> valid = validate(secret); !valid) return std::unexpected(valid.error());
      // Words carry the secret's length rather than its text: 12 characters give "base12w0".
      return SecureString(FakeWords("base" + std::to_string(secret.size()) + "w", base_words));
    };
    table.derive_identity_mnemonic = [this](std::string_view secret, std::string_view,
                                            int64_t index) -> Result<SecureString> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      return SecureString(
          FakeWords("id" + std::to_string(index) + "s" + std::to_string(secret.size()) + "w", 9));
    };
    table.derive_wallet_mnemonic = [this](std::string_view secret, std::string_view passphrase,
                                          int64_t count, int64_t stretch) -> Result<SecureString> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      // Dots keep the three numbers apart: a 10-character secret, an empty passphrase and stretch
      // 3 give "wal10.0.3.w0".
      return SecureString(FakeWords(Sprintf("wal%zu.%zu.%lld.w", secret.size(), passphrase.size(),
                                            static_cast<long long>(stretch)),
                                    count));
    };
    table.derive_bip39_mnemonic = [this](std::string_view secret, std::string_view,
                                         int64_t count) -> Result<SecureString> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      if (count != 12 && count != 24) {
        return Fail(Sprintf("invalid BIP39 word count: %lld (must be 12 or 24)",
                            static_cast<long long>(count)));
      }
      return SecureString(FakeWords("bip" + std::to_string(secret.size()) + "w", count));
    };
    table.derive_kavo_identity = [this](std::string_view, std::string_view,
                                        int64_t index) -> Result<engine::KAVOIdentity> {
      ++derivations;
      if (!fail_with.empty()) return Fail(fail_with);
      // Unlike derive_identity_from_mnemonic, which takes any index, this one refuses 0 and 1000.
      if (index < 1 || index > 999) {
        return Fail(
            Sprintf("invalid user index: %lld (must be 1-999)", static_cast<long long>(index)));
      }
      engine::KAVOIdentity identity;
      identity.identity_index = index;
      identity.first_name = "Ada";
      identity.last_name = "Lovelace";
      identity.full_name = "Ada.Lovelace";
      identity.user_identity = "Ada.Lovelace:fp.kavo";
      identity.mode = "qor99";
      return identity;
    };
    return table;
  }
};

// A temporary directory, removed at the end; optionally the working directory
// while it lives.
class TempDirectory {
 public:
  explicit TempDirectory(bool enter = false) {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string; it
    // then holds the final path.
    std::string pattern = ::testing::TempDir() + "qor99-web-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    if (enter) {
      previous_ = std::filesystem::current_path();
      std::filesystem::current_path(path_);
    }
  }
  ~TempDirectory() {
    // previous_ is set only when the directory was entered, so it doubles as the flag for going
    // back. The working directory belongs to the whole process and is restored before its
    // temporary replacement is deleted.
    if (!previous_.empty()) std::filesystem::current_path(previous_);
    std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

  // Creates missing parent directories and replaces an existing file. The path must be relative,
  // since joining an absolute one would discard path_.
  void Write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// An audit logger writing into a temporary directory, with access to its lines.
class AuditTrail {
 public:
  AuditTrail() : logger_(true, (directory_.path() / "log").string()) {}
  const audit::Logger* logger() const { return &logger_; }
  std::vector<std::string> Lines() const {
    std::ifstream in(directory_.path() / "log" / "audit.log");
    std::vector<std::string> lines;
    // Drops everything through the first "] ", so "[x] done" becomes "done"; every line must
    // contain that marker. The file is read afresh on each call, and a missing one gives no lines.
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

 private:
  // Must stay declared before logger_: the logger's constructor needs the path, and reverse
  // destruction ends the logger before the directory is removed.
  TempDirectory directory_;
  audit::Logger logger_;
};

}  // namespace qor99::web::testing
