// The machinery behind wordlists.h, with its sources and clock injectable so
// that tests can check tampered lists and the passing of time. The program
// uses one `Catalogue` over the embedded files and one `VerifiedWordlist` over
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "common/debug_sink.h"
#include "wordlists/wordlists.h"

namespace qor99::wordlists {

// The texts a catalogue checks: three lists and the manifest (JSON).
struct ListSources {
  std::string_view firstname;
  std::string_view lastname;
  std::string_view fingerprint;
  std::string_view manifest;
};

// The embedded lists and manifest.
ListSources EmbeddedSources();

// Parses a manifest. Errors carry the parser's message (callers wrap it).
Result<Checksums> ParseChecksums(std::string_view manifest);

// Checks one list text: digest, then word count, then duplicates. Returns the
// words in file order. `file` and `algorithm` are accepted and not used.
Result<Words> loadAndVerify(std::string_view key, std::string_view text, std::string_view file,
                            std::string_view algorithm, std::string_view checksum, int64_t count);

// The manifest, the exposed lists and the verified flag, under the list lock.
class Catalogue {
 public:
  explicit Catalogue(ListSources sources) : sources_(sources) {}

  Result<> LoadAndVerifyAll();
  Result<> VerifyWordlists();
  Result<Checksums> GetWordlistChecksums();
  Result<WordlistInfo> GetWordlistInfo();

  const Words& Firstname() const { return firstname_; }
  const Words& Lastname() const { return lastname_; }
  const Words& Fingerprint() const { return fingerprint_; }
  bool Verified() const { return verified_.load(); }
  // How many full verifications have run (a test hook).
  uint64_t VerificationCount() const { return verification_count_.load(); }

 private:
  Result<> checkAllLocked(Words* first, Words* last, Words* fingerprint);

  const ListSources sources_;
  std::shared_mutex list_lock_;
  Checksums checksums_;
  Words firstname_, lastname_, fingerprint_;
  std::atomic<bool> verified_{false};
  std::atomic<uint64_t> verification_count_{0};
};

// The fingerprint list as the derivations use it: the once-only load, the word
// index and the re-verification with its check time (under the wordlist
// lock, always taken before the catalogue's list lock). A successful load
// hands the list sizes to `debug` ("[DEBUG] Wordlists loaded and verified:"
// and one line per list). The program's instance has no sink: it loads before
// the options are read.
class VerifiedWordlist {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VerifiedWordlist(Catalogue& catalogue, Clock clock = std::chrono::steady_clock::now,
                            DebugSink debug = {})
      : catalogue_(catalogue), clock_(std::move(clock)), debug_(std::move(debug)) {}

  Result<> EnsureWordlistLoaded();
  bool IsValidWord(std::string_view word);
  const Words& GetWordlist();
  std::optional<uint32_t> WordIndex(std::string_view word);
  Result<> VerifyWordlistIntegrity();
  IntegrityStatus GetWordlistIntegrity();

  // Once an hour at most; not configurable.
  static constexpr std::chrono::seconds kIntegrityCheckInterval{3600};

 private:
  void load();
  bool intervalElapsed();

  Catalogue& catalogue_;
  const Clock clock_;
  const DebugSink debug_;
  std::once_flag load_once_;
  std::optional<Error> load_error_;
  const Words* core_wordlist_ = nullptr;
  std::unordered_map<std::string_view, uint32_t> word_index_;
  std::shared_mutex wordlist_lock_;
  std::chrono::steady_clock::time_point last_integrity_check_{};
};

// The process's catalogue and verified word list.
Catalogue& DefaultCatalogue();
VerifiedWordlist& DefaultWordlist();

}  // namespace qor99::wordlists
