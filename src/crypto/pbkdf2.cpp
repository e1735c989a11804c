// PBKDF2-HMAC-SHA256 on the bare SHA-256 compression function.
//
// Every iteration after the first is HMAC-SHA256 of a 32-byte value under the
// same key. The key only ever enters through its first 64-byte block (key
// xor ipad, key xor opad), so the chaining values after that block are
// computed once; what remains per iteration is one compression for the inner
// hash and one for the outer, each over a single block that holds the 32-byte
// message, its padding and the length of a 96-byte message. Driving OpenSSL's
// block function directly keeps its hardware SHA code (SHA-NI, ARMv8 crypto)
// and drops the per-iteration context copies of its generic HMAC.
//
// SHA256_CTX and SHA256_Transform are deprecated in OpenSSL 3 but exported;
// the EVP interface offers no access to the compression function.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>

#include "crypto/abandon.h"
#include "crypto/crypto.h"

namespace qor99::crypto {
namespace {

constexpr size_t kBlockSize = 64;
// The iterations between two questions whether the work is abandoned.
constexpr uint32_t kAbandonCheckMask = (1U << 16) - 1;
static_assert(sizeof(SHA_LONG) == 4);

// Big-endian store of the eight chaining words: the digest they stand for.
// The block function reads its input 16 bytes at a time right after this
// store; writing it as two 16-byte stores lets the processor forward them to
// those loads instead of stalling until eight narrow stores have retired.
void storeDigest(const SHA_LONG (&h)[8], uint8_t* out) {
#if defined(__SSE2__)
  const __m128i low = _mm_set_epi32(
      static_cast<int>(__builtin_bswap32(h[3])), static_cast<int>(__builtin_bswap32(h[2])),
      static_cast<int>(__builtin_bswap32(h[1])), static_cast<int>(__builtin_bswap32(h[0])));
  const __m128i high = _mm_set_epi32(
      static_cast<int>(__builtin_bswap32(h[7])), static_cast<int>(__builtin_bswap32(h[6])),
      static_cast<int>(__builtin_bswap32(h[5])), static_cast<int>(__builtin_bswap32(h[4])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
#else
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(h[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(h[i]);
  }
#endif
}

// The chaining words that a digest stands for.
void loadDigest(const uint8_t* digest, SHA_LONG (&h)[8]) {
  for (int i = 0; i < 8; ++i) {
    h[i] = (uint32_t{digest[4 * i]} << 24) | (uint32_t{digest[4 * i + 1]} << 16) |
           (uint32_t{digest[4 * i + 2]} << 8) | uint32_t{digest[4 * i + 3]};
  }
}

// Wipes every listed object when the scope ends, on every way out.
template <class... T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T&... objects) : objects_(objects...) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    std::apply([](auto&... o) { (SecureWipe(&o, sizeof(o)), ...); }, objects_);
  }

 private:
  std::tuple<T&...> objects_;
};

}  // namespace

Result<SecureBytes> Pbkdf2HmacSha256(ByteView password, ByteView salt, uint32_t iterations,
                                     size_t length) {
  if (iterations == 0) return Fail("pbkdf2: iteration count must be at least 1");
  if (length > uint64_t{std::numeric_limits<uint32_t>::max()} * kSha256Size) {
    return Fail("pbkdf2: derived key too long");
  }

  // HMAC key block: a key longer than a block is replaced by its digest.
  uint8_t key_block[kBlockSize] = {};
  uint8_t pad[kBlockSize];
  SHA256_CTX inner_key;  // state after (key xor ipad)
  SHA256_CTX outer_key;  // state after (key xor opad)
  SHA256_CTX ctx;
  uint8_t digest[kSha256Size];
  // One block of a 96-byte message (64 key bytes, then 32 message bytes):
  // message, 0x80, zeros, and the bit length 768 as a big-endian 64-bit number.
  uint8_t block[kBlockSize] = {};
  SHA_LONG accumulated[8];
  WipeOnExit wipe(key_block, pad, inner_key, outer_key, ctx, digest, block, accumulated);

  if (password.size() > kBlockSize) {
    SHA256(password.data(), password.size(), key_block);
  } else if (!password.empty()) {
    std::memcpy(key_block, password.data(), password.size());
  }
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x36;
  SHA256_Init(&inner_key);
  SHA256_Update(&inner_key, pad, kBlockSize);
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x5c;
  SHA256_Init(&outer_key);
  SHA256_Update(&outer_key, pad, kBlockSize);

  block[kSha256Size] = 0x80;
  block[kBlockSize - 2] = 0x03;  // 768 = 0x0300
  block[kBlockSize - 1] = 0x00;

  SecureBytes out(length);
  const std::function<bool()>* abandoned = AbandonCheck();
  const uint32_t blocks = static_cast<uint32_t>((length + kSha256Size - 1) / kSha256Size);
  for (uint32_t index = 1; index <= blocks; ++index) {
    // U1 = HMAC(password, salt || INT(index)), through the buffered interface
    // because the salt has any length.
    const uint8_t counter[4] = {static_cast<uint8_t>(index >> 24),
                                static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
                                static_cast<uint8_t>(index)};
    ctx = inner_key;
    SHA256_Update(&ctx, salt.data(), salt.size());
    SHA256_Update(&ctx, counter, sizeof counter);
    SHA256_Final(digest, &ctx);
    ctx = outer_key;
    SHA256_Update(&ctx, digest, sizeof digest);
    SHA256_Final(block, &ctx);  // U1, followed by the padding already in place
    loadDigest(block, accumulated);

    // U2 .. Uc: two compressions each, on the same block. Now and then (some
    // 20 ms of work apart) it asks whether the caller still wants the key.
    for (uint32_t round = 1; round < iterations; ++round) {
      if ((round & kAbandonCheckMask) == 0 && abandoned != nullptr && (*abandoned)()) {
        return Fail("pbkdf2: " + std::string(kAbandonedMessage));
      }
      std::memcpy(ctx.h, inner_key.h, sizeof ctx.h);
      SHA256_Transform(&ctx, block);
      storeDigest(ctx.h, block);
      std::memcpy(ctx.h, outer_key.h, sizeof ctx.h);
      SHA256_Transform(&ctx, block);
      storeDigest(ctx.h, block);
      for (int i = 0; i < 8; ++i) accumulated[i] ^= ctx.h[i];
    }

    storeDigest(accumulated, digest);
    const size_t offset = size_t{index - 1} * kSha256Size;
    std::memcpy(out.data() + offset, digest, std::min(kSha256Size, length - offset));
  }
  return out;
}

}  // namespace qor99::crypto
