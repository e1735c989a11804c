// Dilithium5 verification of outside bytes: any signature or public key, of
// any length, is refused or accepted without a fault, and nothing but the one
// signature the fixed key made is accepted.
//
// The first input byte chooses what the rest is:
//   0  a whole signature, under the fixed public key;
//   1  a patch: two bytes of offset (little-endian, modulo the signature
//      size), then bytes written over the valid signature from there;
//   2  a whole public key, with the valid signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "common/encoding.h"
#include "crypto/dilithium5.h"

namespace {

namespace dilithium5 = qor99::crypto::dilithium5;

struct Fixture {
  qor99::Bytes public_key;
  qor99::Bytes message;
  qor99::Bytes signature;
};

const Fixture& TheFixture() {
  static const Fixture fixture = [] {
    Fixture made;
    auto pair = dilithium5::CompleteKeyPair(qor99::Bytes(dilithium5::kPrivateKeySize, 0x5A));
    FUZZ_CHECK(pair.has_value());
    made.public_key = pair->public_key;
    const qor99::ByteView message = qor99::AsBytes("a challenge from a server");
    made.message.assign(message.begin(), message.end());
    auto signature = dilithium5::Sign(pair->private_key, made.message);
    FUZZ_CHECK(signature.has_value());
    made.signature = *signature;
    FUZZ_CHECK(dilithium5::Verify(made.public_key, made.message, made.signature));
    return made;
  }();
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& fixture = TheFixture();
  const qor99::ByteView body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const qor99::Bytes signature(body.begin(), body.end());
      const bool valid = dilithium5::Verify(fixture.public_key, fixture.message, signature);
      FUZZ_CHECK(!valid || signature == fixture.signature);
      break;
    }
    case 1: {
      if (body.size() < 2) return 0;
      qor99::Bytes signature = fixture.signature;
      const size_t offset = (body[0] | size_t{body[1]} << 8) % signature.size();
      const size_t length = std::min(body.size() - 2, signature.size() - offset);
      std::copy_n(body.begin() + 2, length, signature.begin() + offset);
      const bool valid = dilithium5::Verify(fixture.public_key, fixture.message, signature);
      FUZZ_CHECK(valid == (signature == fixture.signature));
      break;
    }
    default: {
      const qor99::Bytes public_key(body.begin(), body.end());
      const bool valid = dilithium5::Verify(public_key, fixture.message, fixture.signature);
      FUZZ_CHECK(!valid || public_key == fixture.public_key);
      break;
    }
  }
  return 0;
}
