// The start-up word-list verification: any manifest, and any list text that
// the manifest describes, is accepted or refused with an error; a refusal
// leaves nothing exposed, and an accepted list has the manifest's count.
//
// Input: a selector byte, then either a whole manifest (even selector),
// checked against three small lists, or a list text (odd selector) that a
// manifest made here describes (its digest, and a count from the input), so
// that the checks after the digest (count, duplicates) are reached.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "wordlists/catalogue.h"

namespace {

std::string Sha3_512Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha3_512(), nullptr) != 1)
    std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace wordlists = qor99::wordlists;
  const uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Small lists stand in for the built-in ones, so that each run is quick.
  wordlists::ListSources sources{.firstname = "Alba\nBryn\nCora\n",
                                 .lastname = "Ashdown\nBrookes\n",
                                 .fingerprint = "abandon\nability\nable\nabout\n",
                                 .manifest = {}};
  std::string manifest;
  auto entry = [](std::string_view text, int64_t count) {
    return "{\"file\":\"list.txt\",\"algorithm\":\"SHA3-512\",\"checksum\":\"" + Sha3_512Hex(text) +
           "\",\"count\":" + std::to_string(count) + "}";
  };
  if (selector % 2 == 0) {
    manifest.assign(rest);
  } else {
    // The three lists are the rest of the input, with a count from two bytes.
    int64_t count = 0;
    if (rest.size() >= 2) {
      count = static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]);
      rest.remove_prefix(2);
    }
    sources.firstname = sources.lastname = sources.fingerprint = rest;
    manifest = "{\"firstname\":" + entry(rest, count) + ",\"lastname\":" + entry(rest, count) +
               ",\"fingerprint\":" + entry(rest, count) + "}";
  }
  sources.manifest = manifest;

  wordlists::Catalogue catalogue(sources);
  qor99::Result<> loaded = catalogue.LoadAndVerifyAll();
  if (!loaded) {
    FUZZ_CHECK(!catalogue.Verified());
    FUZZ_CHECK(catalogue.Fingerprint().empty());
    FUZZ_CHECK(!loaded.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(catalogue.Verified());
  qor99::Result<wordlists::Checksums> sums = catalogue.GetWordlistChecksums();
  FUZZ_CHECK(sums);
  FUZZ_CHECK(static_cast<int64_t>(catalogue.Fingerprint().size()) == sums->fingerprint.count);
  FUZZ_CHECK(static_cast<int64_t>(catalogue.Firstname().size()) == sums->firstname.count);
  FUZZ_CHECK(catalogue.VerifyWordlists());
  return 0;
}
