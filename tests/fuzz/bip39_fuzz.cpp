// BIP-39 checksum and word look-up: any words are checked without a fault,
// any bytes and any count give a mnemonic or an error, and every mnemonic
// made passes the checksum test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/unicode.h"
#include "engine/bip39.h"
#include "wordlists/wordlists.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qor99::wordlists::Initialize();
  if (!qor99::wordlists::EnsureWordlistLoaded()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace engine = qor99::engine;
  namespace wordlists = qor99::wordlists;
  const uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (selector % 2 == 0) {
    // Typed words: the checksum test and the look-ups.
    std::vector<std::string_view> words = qor99::unicode::Fields(rest);
    bool valid = engine::VerifyBIP39Checksum(words);
    FUZZ_CHECK(!valid || words.size() == 12 || words.size() == 24);
    for (std::string_view word : words) {
      if (std::optional<uint32_t> index = wordlists::WordIndex(word)) {
        FUZZ_CHECK(*index < wordlists::GetWordlist().size());
        FUZZ_CHECK(wordlists::GetWordlist()[*index] == word);
        FUZZ_CHECK(wordlists::IsValidWord(word));
      }
    }
    return 0;
  }

  // Bytes and a count: eight bytes of count (any 64-bit value) when selector
  // bit 1 is set, otherwise 12 or 24.
  int64_t count = selector & 4 ? 24 : 12;
  if (selector & 2) {
    if (rest.size() < sizeof count) return 0;
    std::memcpy(&count, rest.data(), sizeof count);
    rest.remove_prefix(sizeof count);
  }
  qor99::ByteView entropy(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  qor99::Result<std::vector<std::string_view>> groups = engine::convertToBIP39Words(entropy, count);
  if (groups) FUZZ_CHECK(static_cast<int64_t>(groups->size()) == count);
  qor99::Result<qor99::SecureString> mnemonic =
      engine::DeriveBIP39MnemonicFromEntropy(entropy, count);
  FUZZ_CHECK(bool(mnemonic) == (count == 12 || count == 24));
  if (!mnemonic) return 0;
  std::vector<std::string_view> words = qor99::unicode::Fields(mnemonic->View());
  FUZZ_CHECK(static_cast<int64_t>(words.size()) == count);
  FUZZ_CHECK(engine::VerifyBIP39Checksum(words));
  return 0;
}
