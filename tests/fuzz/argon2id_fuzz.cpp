// Argon2id against libargon2 for small random parameters: on every code path
// the processor runs, our output equals the library's byte for byte, and a
// rejected parameter set is rejected with the library's words.
//
// The first seven bytes choose the parameters, the rest are the inputs:
//   0  bits 0-1: passes - 1 (1 to 4); bits 2-3: the tag length's high bits;
//   1  lanes - 1 (bits 0-2; 1 to 8);
//   2  memory in units of 2 KiB (0 to 510 KiB; below 8 KiB per lane is refused);
//   3  the tag length's low byte (0 to 1023 in all; below 4 is refused);
//   4  salt length (modulo 64; below 8 is refused);
//   5  secret length (modulo 64);
//   6  associated data length (modulo 64);
// then the salt, the secret and the associated data (each cut short when the
// input ends), and the password: whatever is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "common/encoding.h"
#include "crypto/argon2.h"
#include "support/argon2_reference.h"

namespace {

namespace crypto = qor99::crypto;

std::string text(const qor99::Result<qor99::SecureBytes>& out) {
  return out ? qor99::HexEncode(*out) : "error: " + out.error().Message();
}

std::string text(const qor99::Result<qor99::Bytes>& out) {
  return out ? qor99::HexEncode(*out) : "error: " + out.error().Message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 7;
  if (size < kHeader) return 0;
  const crypto::Argon2Params params{.time_cost = 1u + (data[0] & 3u),
                                    .memory_kib = 2u * data[2],
                                    .lanes = 1u + (data[1] & 7u),
                                    .length = data[3] + 256u * ((data[0] >> 2) & 3u)};
  qor99::ByteView rest(data + kHeader, size - kHeader);
  auto take = [&rest](size_t count) {
    const qor99::ByteView part = rest.first(std::min(count, rest.size()));
    rest = rest.subspan(part.size());
    return part;
  };
  crypto::Argon2Inputs inputs;
  inputs.salt = take(data[4] % 64u);
  inputs.secret = take(data[5] % 64u);
  inputs.associated_data = take(data[6] % 64u);
  inputs.password = rest;

  const std::string expected = text(qor99::test_support::ReferenceArgon2id(inputs, params));
  const crypto::Argon2Implementation chosen = crypto::CurrentArgon2Implementation();
  for (crypto::Argon2Implementation path : crypto::kArgon2Implementations) {
    if (!crypto::Argon2ImplementationSupported(path)) continue;
    FUZZ_CHECK(crypto::SetArgon2Implementation(path).has_value());
    FUZZ_CHECK(text(crypto::Argon2id(inputs, params)) == expected);
  }
  FUZZ_CHECK(crypto::SetArgon2Implementation(chosen).has_value());
  return 0;
}
