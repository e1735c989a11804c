// Digests, HMAC, HKDF, PBKDF2-HMAC-SHA512, AES-256-GCM, Ed25519 and the random
// source over OpenSSL 3.
//
// Algorithms are fetched from the default provider once per process and kept;
// fetched objects are immutable and may be shared by all threads. A digest
// cannot fail for any input, so a failure there means the library itself is
// broken (no memory, no provider) and ends the process.
#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/format.h"

namespace qor99::crypto {
namespace {

// OpenSSL takes int lengths; larger inputs are fed in pieces of this size.
constexpr size_t kMaxChunk = size_t{1} << 30;

// A pointer to an empty but valid buffer, for views that are empty: some
// OpenSSL entry points treat a null pointer as "not given".
const uint8_t* dataOrEmpty(ByteView bytes) {
  // Static, so the pointer stays valid after the return. The byte itself carries no data: callers
  // pass the view's own size, zero, along with it.
  static const uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

// For functions whose return type has no room for an error, such as the digests and HMAC. It
// prints the latest queued OpenSSL error code and does not return, so callers need no path after
// it.
[[noreturn]] void libraryBroken(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL failed in %s (error %lu)\n", what, ERR_peek_last_error());
  std::abort();
}

// The innermost OpenSSL error, behind `what`; clears the error queue.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  // The preset text remains when the queue is empty, for example when gcmUpdate rejects a wrong
  // byte count that OpenSSL itself did not report as an error.
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  // The explicit precision is needed because a string_view need not end in a null byte.
  return Error(Sprintf("%.*s: %s", static_cast<int>(what.size()), what.data(), text));
}

// These deleters let unique_ptr release OpenSSL objects on every return path, so the early error
// returns below need no cleanup code.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The caller gets a reference that is never freed. Each caller stores it in a function-local
// static, so there is one fetch per algorithm for the life of the process.
const EVP_MD* fetchDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) libraryBroken(name);
  return md;
}

// Initialisation of a local static runs once even if several threads arrive together; later calls
// just return the stored pointer. The other accessors work the same way.
const EVP_MD* sha256Md() {
  static const EVP_MD* const kDigest = fetchDigest("SHA2-256");
  return kDigest;
}
const EVP_MD* sha512Md() {
  static const EVP_MD* const kDigest = fetchDigest("SHA2-512");
  return kDigest;
}
const EVP_MD* sha3_256Md() {
  static const EVP_MD* const kDigest = fetchDigest("SHA3-256");
  return kDigest;
}
const EVP_MD* sha3_512Md() {
  static const EVP_MD* const kDigest = fetchDigest("SHA3-512");
  return kDigest;
}
const EVP_MD* shake128Md() {
  static const EVP_MD* const kDigest = fetchDigest("SHAKE-128");
  return kDigest;
}
const EVP_MD* shake256Md() {
  static const EVP_MD* const kDigest = fetchDigest("SHAKE-256");
  return kDigest;
}
EVP_KDF* hkdfAlgorithm() {
  // The lambda keeps the null check inside the one-time initialisation, so a null algorithm is
  // never stored.
  static EVP_KDF* const kKdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) libraryBroken("HKDF");
    return fetched;
  }();
  return kKdf;
}
const EVP_CIPHER* aes256Gcm() {
  static const EVP_CIPHER* const kCipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) libraryBroken("AES-256-GCM");
    return fetched;
  }();
  return kCipher;
}

// A digest context with all parts absorbed.
MdCtx absorb(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) libraryBroken("digest init");
  // The parts are hashed as one continuous message with no separators: {"ab", "c"} and {"a", "bc"}
  // give the same digest. A caller that needs the boundaries to count must encode them in the
  // parts. Empty parts add nothing.
  for (ByteView part : parts) {
    while (!part.empty()) {
      size_t n = std::min(part.size(), kMaxChunk);
      if (EVP_DigestUpdate(ctx.get(), part.data(), n) != 1) libraryBroken("digest update");
      part = part.subspan(n);
    }
  }
  return ctx;
}

// Hashes the parts into a fixed array. OpenSSL writes as many bytes as the algorithm produces and
// is not told N, so N must be the digest size of `md`; the size comparison comes after the write
// and cannot stand in for a correct pairing.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  MdCtx ctx = absorb(md, parts);
  std::array<uint8_t, N> out;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != N) {
    libraryBroken("digest final");
  }
  return out;
}

// For the extendable-output functions, where the caller picks the length. The length does not
// enter the hash, so a shorter output is a prefix of a longer one for the same input. A length of
// zero skips the library call and returns an empty buffer.
SecureBytes squeeze(const EVP_MD* md, std::initializer_list<ByteView> parts, size_t length) {
  MdCtx ctx = absorb(md, parts);
  SecureBytes out(length);
  if (length != 0 && EVP_DigestFinalXOF(ctx.get(), out.data(), length) != 1) {
    libraryBroken("digest squeeze");
  }
  return out;
}

// Runs extract and expand in one call, as no mode parameter is set and that is OpenSSL's default.
// `digest` and `hash_size` must describe the same hash, because the length limit is computed from
// the second: with 32 bytes it is 255 * 32 = 8160, so 8160 passes and 8161 fails.
Result<SecureBytes> hkdf(const char* digest, size_t hash_size, ByteView key, ByteView salt,
                         ByteView info, size_t length) {
  // Checked here so the text does not depend on the library's wording.
  if (length > 255 * hash_size) return Fail("hkdf: entropy limit reached");
  if (length == 0) return SecureBytes();

  KdfCtx ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!ctx) return std::unexpected(opensslError("hkdf"));
  // Five slots are the most this can use: digest, key, salt, info and the end marker. The entries
  // only point at the caller's bytes, which therefore have to stay alive until EVP_KDF_derive
  // returns; the const_casts are there because OSSL_PARAM holds a non-const pointer.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                           const_cast<uint8_t*>(dataOrEmpty(key)), key.size());
  // Without a salt parameter OpenSSL uses hash-length zeros, the RFC default.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                             salt.size());
  }
  // An absent info and an empty one mean the same in HKDF, so leaving it out does not change the
  // output.
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                             info.size());
  }
  *p = OSSL_PARAM_construct_end();
  SecureBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(opensslError("hkdf"));
  }
  return out;
}

// Runs `data` through an encrypting or decrypting GCM context into `out`.
bool gcmUpdate(EVP_CIPHER_CTX* ctx, ByteView data, uint8_t* out) {
  // `out` must have room for data.size() bytes. Empty data makes no library call and counts as
  // success.
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxChunk);
    int written = 0;
    // GCM works as a stream mode, so each call yields exactly as many bytes as it takes in. That
    // is what lets `out` advance by n, and any other count is treated as a failure.
    if (EVP_CipherUpdate(ctx, out, &written, data.data(), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    data = data.subspan(n);
    out += n;
  }
  return true;
}

Result<CipherCtx> gcmContext(ByteView key, ByteView nonce, bool encrypt, ByteView associated) {
  // OpenSSL receives the key and nonce as bare pointers and reads the lengths the cipher expects,
  // so both sizes have to be checked before the init call. No nonce length is set on the context,
  // so the cipher's default applies.
  if (key.size() != kAesKeySize) return Fail(Sprintf("aes: invalid key size %zu", key.size()));
  if (nonce.size() != kGcmNonceSize) return Fail("cipher: incorrect nonce length given to GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), encrypt ? 1 : 0,
                                 nullptr) != 1) {
    return std::unexpected(opensslError("aes-gcm"));
  }
  // Associated data goes in before the text, with no output buffer.
  while (!associated.empty()) {
    // Pieces stay at or below 2^30 bytes, which fits the int length parameter. `written` is
    // required by the call but not needed, since associated data is authenticated and produces no
    // output.
    size_t n = std::min(associated.size(), kMaxChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &written, associated.data(), static_cast<int>(n)) !=
        1) {
      return std::unexpected(opensslError("aes-gcm"));
    }
    associated = associated.subspan(n);
  }
  // The context is now ready for the text of one message. Key, nonce and direction are fixed, so
  // Seal and Open each build a new one per call.
  return ctx;
}

// Used both for input too short to hold a tag and for a tag that does not match, so callers see
// one error for either.
const char kAuthenticationFailed[] = "cipher: message authentication failed";

// The seed is the raw private key in OpenSSL's terms; the public half is derived from it, which is
// why ed25519PublicKey can read it from the same object.
Result<Pkey> ed25519KeyFromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Fail(Sprintf("ed25519: bad seed length: %zu", seed.size()));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(opensslError("ed25519"));
  return key;
}

Result<std::array<uint8_t, kEd25519PublicKeySize>> ed25519PublicKey(EVP_PKEY* key) {
  std::array<uint8_t, kEd25519PublicKeySize> public_key;
  // Passed in as the capacity of the buffer and overwritten with the length actually stored, hence
  // the comparison after the call.
  size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &size) != 1 ||
      size != public_key.size()) {
    return std::unexpected(opensslError("ed25519"));
  }
  return public_key;
}

}  // namespace

// --- Digests ---------------------------------------------------------------

std::array<uint8_t, kSha256Size> Sha256(std::initializer_list<ByteView> parts) {
  return digest<kSha256Size>(sha256Md(), parts);
}

std::array<uint8_t, kSha3_256Size> Sha3_256(std::initializer_list<ByteView> parts) {
  return digest<kSha3_256Size>(sha3_256Md(), parts);
}

std::array<uint8_t, kSha3_512Size> Sha3_512(std::initializer_list<ByteView> parts) {
  return digest<kSha3_512Size>(sha3_512Md(), parts);
}

SecureBytes Shake128(std::initializer_list<ByteView> parts, size_t length) {
  return squeeze(shake128Md(), parts, length);
}

SecureBytes Shake256(std::initializer_list<ByteView> parts, size_t length) {
  return squeeze(shake256Md(), parts, length);
}

std::array<uint8_t, kSha256Size> HmacSha256(ByteView key, ByteView data) {
  std::array<uint8_t, kSha256Size> out;
  unsigned int size = 0;
  // The size test comes first so that the cast to int below cannot change the value. There is no
  // error return here, so a key longer than INT_MAX ends the process like any library failure.
  if (key.size() > INT_MAX ||
      HMAC(sha256Md(), dataOrEmpty(key), static_cast<int>(key.size()), dataOrEmpty(data),
           data.size(), out.data(), &size) == nullptr ||
      size != out.size()) {
    libraryBroken("HMAC-SHA256");
  }
  return out;
}

// --- Key derivation --------------------------------------------------------

Result<SecureBytes> Pbkdf2HmacSha512(ByteView password, ByteView salt, uint32_t iterations,
                                     size_t length) {
  if (iterations == 0) return Fail("pbkdf2: iteration count must be at least 1");
  // OpenSSL takes all four values as int. Without these limits a cast could turn a size negative,
  // and a password length of -1 would make it measure the password with strlen.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX ||
      iterations > INT_MAX) {
    return Fail("pbkdf2: input too long");
  }
  SecureBytes out(length);
  // Comes after the checks, so a zero iteration count is an error even when no output is wanted.
  if (length == 0) return out;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(dataOrEmpty(password)),
                        static_cast<int>(password.size()), dataOrEmpty(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), sha512Md(),
                        static_cast<int>(length), out.data()) != 1) {
    return std::unexpected(opensslError("pbkdf2"));
  }
  return out;
}

// The name and the size must be changed together, as hkdf derives its length limit from the size.
Result<SecureBytes> HkdfSha256(ByteView key, ByteView salt, ByteView info, size_t length) {
  return hkdf("SHA2-256", kSha256Size, key, salt, info, length);
}

Result<SecureBytes> HkdfSha3_256(ByteView key, ByteView salt, ByteView info, size_t length) {
  return hkdf("SHA3-256", kSha3_256Size, key, salt, info, length);
}

// --- Authenticated encryption ----------------------------------------------

Result<Bytes> Aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated) {
  Result<CipherCtx> ctx = gcmContext(key, nonce, true, associated);
  if (!ctx) return std::unexpected(ctx.error());
  Bytes sealed(plaintext.size() + kGcmTagSize);
  int final_size = 0;
  // The order matters: the tag exists only after EVP_EncryptFinal_ex. That call writes no bytes in
  // GCM, so pointing it at the tag's place is harmless, and the tag is then stored there.
  if (!gcmUpdate(ctx->get(), plaintext, sealed.data()) ||
      EVP_EncryptFinal_ex(ctx->get(), sealed.data() + plaintext.size(), &final_size) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          sealed.data() + plaintext.size()) != 1) {
    return std::unexpected(opensslError("aes-gcm"));
  }
  return sealed;
}

Result<SecureBytes> Aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                                  ByteView associated) {
  Result<CipherCtx> ctx = gcmContext(key, nonce, false, associated);
  if (!ctx) return std::unexpected(ctx.error());
  // Must precede the split below, where the subtraction would wrap around for a shorter input. Key
  // and nonce errors are reported before this one because the context is built first.
  if (sealed.size() < kGcmTagSize) return Fail(kAuthenticationFailed);
  const ByteView ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  const ByteView tag = sealed.last(kGcmTagSize);
  SecureBytes plaintext(ciphertext.size());
  // This decrypts before anything has been verified, so `plaintext` must not leave the function
  // yet. The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison.
  if (!gcmUpdate(ctx->get(), ciphertext, plaintext.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          const_cast<uint8_t*>(tag.data())) != 1) {
    return std::unexpected(opensslError("aes-gcm"));
  }
  int final_size = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), plaintext.data() + plaintext.size(), &final_size) != 1) {
    // A failed check is an ordinary outcome. Entries left in this thread's queue could otherwise
    // appear in the text of a later, unrelated error.
    ERR_clear_error();
    return Fail(kAuthenticationFailed);  // `plaintext` wipes itself
  }
  return plaintext;
}

// --- Signatures --------------------------------------------------------------

Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  Result<Pkey> key = ed25519KeyFromSeed(seed);
  if (!key) return std::unexpected(key.error());
  Result<std::array<uint8_t, kEd25519PublicKeySize>> public_key = ed25519PublicKey(key->get());
  if (!public_key) return std::unexpected(public_key.error());
  // The private key is stored as the seed followed by the public key, the layout that Ed25519Sign
  // takes apart again.
  Ed25519KeyPair pair{*public_key, SecureBytes()};
  // Reserving the full size first means the second insert does not reallocate and move the seed to
  // another block of memory.
  pair.private_key.reserve(kEd25519PrivateKeySize);
  pair.private_key.insert(pair.private_key.end(), seed.begin(), seed.end());
  pair.private_key.insert(pair.private_key.end(), public_key->begin(), public_key->end());
  return pair;
}

Result<Bytes> Ed25519Sign(ByteView private_key, ByteView message) {
  // Both forms are accepted: the seed alone, or the seed with the public key appended. Signing
  // uses only the seed; the second half serves as a consistency check.
  if (private_key.size() != kEd25519PrivateKeySize && private_key.size() != kEd25519SeedSize) {
    return Fail(Sprintf("ed25519: bad private key length: %zu", private_key.size()));
  }
  Result<Pkey> key = ed25519KeyFromSeed(private_key.first(kEd25519SeedSize));
  if (!key) return std::unexpected(key.error());
  if (private_key.size() == kEd25519PrivateKeySize) {
    // A signature made with the seed would not verify under a different public half.
    Result<std::array<uint8_t, kEd25519PublicKeySize>> public_key = ed25519PublicKey(key->get());
    if (!public_key) return std::unexpected(public_key.error());
    if (!std::ranges::equal(*public_key, private_key.subspan(kEd25519SeedSize))) {
      return Fail("ed25519: private key does not match its public key");
    }
  }
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes signature(kEd25519SignatureSize);
  size_t size = signature.size();
  // No digest name is given because Ed25519 does its own hashing, and the whole message goes in
  // through one EVP_DigestSign call. `size` enters as the buffer's capacity and returns as the
  // signature's length.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key->get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, dataOrEmpty(message), message.size()) !=
          1 ||
      size != signature.size()) {
    return std::unexpected(opensslError("ed25519"));
  }
  return signature;
}

// Wrong lengths, an unusable key, a library failure and a bad signature all give false; the caller
// cannot tell them apart.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The && chain stops at the first failure, so a null key or context is not used. The results are
  // compared with 1 because OpenSSL may also return negative values for errors.
  bool valid = key && ctx &&
               EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                       nullptr) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), dataOrEmpty(message),
                                message.size()) == 1;
  // Runs on success and failure alike, so a rejected signature leaves nothing queued for a later
  // opensslError to pick up.
  ERR_clear_error();
  return valid;
}

// --- Randomness ---------------------------------------------------------------

Result<SecureBytes> RandomBytes(size_t length) {
  SecureBytes out(length);
  // RAND_bytes takes an int, so long requests are split: 2^30 + 5 bytes take two calls, of 2^30
  // and 5. If one fails, the error is returned and the part already filled is dropped. A length of
  // zero does not touch the random source.
  for (size_t done = 0; done < length;) {
    size_t n = std::min(length - done, kMaxChunk);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      return std::unexpected(opensslError("random source failed"));
    }
    done += n;
  }
  return out;
}

}  // namespace qor99::crypto
