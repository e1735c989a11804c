// The identity-file reader: a file that is not ours gives an error, never a
// fault and never a plaintext other than the one sealed.
//
// Input: a selector byte, then (even selector) the text of an identity file,
// opened with a fixed key in place of the passphrase derivation (the corpus
// holds files sealed under that key, so the fuzzer starts from real ones), or
// (odd selector) a decrypted identity's JSON, read on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "common/json.h"
#include "engine/identity_json.h"
#include "store/identity_store.h"

namespace {

// The plaintext of the corpus files, sealed with AES-256-GCM under kKey.
constexpr std::string_view kSealedPlaintext =
    "{\n  \"type\": \"user\",\n  \"index\": 7,\n  \"fingerprint\": \"abandon ability able\",\n"
    "  \"version\": 1,\n  \"first_name\": \"Alaric\",\n  \"last_name\": \"Brightwood\",\n"
    "  \"user_identity\": \"alaric.brightwood.abandon.kavo\",\n  \"created_at\": 1700000000\n}";
constexpr uint8_t kKeyByte = 0x42;  // the key is 32 bytes of this value

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace engine = qor99::engine;
  namespace store = qor99::store;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] % 2 == 1) {
    qor99::Result<engine::Identity> identity = engine::IdentityFromJSON(text);
    if (!identity) return 0;
    // What was read writes out and reads back the same.
    qor99::Result<engine::Identity> again =
        engine::IdentityFromJSON(qor99::json::MarshalIndent(engine::ToJSON(*identity)));
    FUZZ_CHECK(again && *again == *identity);
    return 0;
  }

  static const engine::Identity kSealed = [] {
    qor99::Result<engine::Identity> identity = engine::IdentityFromJSON(kSealedPlaintext);
    if (!identity) std::abort();
    return *identity;
  }();
  qor99::Result<engine::Identity> opened = store::OpenIdentityFile(
      text, [](const store::EncryptedFile&, qor99::ByteView) -> qor99::Result<qor99::SecureBytes> {
        return qor99::SecureBytes(store::kKeySize, kKeyByte);
      });
  if (opened) FUZZ_CHECK(*opened == kSealed);
  return 0;
}
