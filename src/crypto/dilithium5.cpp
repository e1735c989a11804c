// Dilithium5 key computation (t = A*s1 + s2 from a packed private key, split
// into the public t1 and the private t0), deterministic signing and
// verification.
//
// Polynomials live in Z_q[X]/(X^256 + 1) with q = 8380417. Coefficients are
// kept fully reduced in [0, q) at every step, so no step has to reason about
// lazy bounds. Products use Montgomery reduction with R = 2^32; only the
// constants that meet a product (the powers of the root of unity and the
// scaling of the inverse transform) and one factor of each pointwise product
// are held multiplied by R, so every Montgomery product lands back in the
// ordinary domain. All constants are computed at compile time from q and the
// root 1753.
//
// Arithmetic on secret values (s1, s2, t0, t, the mask y and everything made
// from them) is free of secret-dependent branches and table look-ups; the
// rejection sampling of A reads only the public rho, and signing branches only
// on the outcome of a whole attempt, as the algorithm does. Verification
// handles public values only.
#include "crypto/dilithium5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "common/format.h"
#include "common/secure.h"

namespace qor99::crypto::dilithium5 {
namespace {

constexpr uint32_t kQ = 8380417;
constexpr size_t kN = 256;
constexpr int kD = 13;                   // bits dropped from t into t0
constexpr uint64_t kRootOfUnity = 1753;  // primitive 512th root of unity modulo q

constexpr int kEtaBits = 3;
constexpr int kT1Bits = 10;
constexpr int kT0Bits = 13;
constexpr size_t kPolyEtaSize = kN * kEtaBits / 8;  // 96
constexpr size_t kPolyT1Size = kN * kT1Bits / 8;    // 320
constexpr size_t kPolyT0Size = kN * kT0Bits / 8;    // 416

// Private-key layout: rho || K || tr || s1 || s2 || t0.
constexpr size_t kTrOffset = 2 * kSeedSize;
constexpr size_t kS1Offset = 3 * kSeedSize;
constexpr size_t kS2Offset = kS1Offset + kL * kPolyEtaSize;
constexpr size_t kT0Offset = kS2Offset + kK * kPolyEtaSize;
static_assert(kT0Offset + kK * kPolyT0Size == kPrivateKeySize);
static_assert(kSeedSize + kK * kPolyT1Size == kPublicKeySize);

// SHAKE128 absorbs and squeezes 168 bytes per permutation. Five blocks give
// 280 candidates for the 256 coefficients of a matrix entry; a candidate is
// rejected with probability about 1/1024, so five blocks almost always do.
constexpr size_t kShake128Rate = 168;
constexpr size_t kFirstSqueeze = 5 * kShake128Rate;

// Signing parameters of Dilithium5.
constexpr uint32_t kGamma1 = 1u << 19;       // range of the mask y and of z
constexpr uint32_t kGamma2 = (kQ - 1) / 32;  // half the range of the low bits of w
constexpr uint32_t kAlpha = 2 * kGamma2;     // the step between two high values
constexpr size_t kTau = 60;                  // nonzero coefficients of the challenge c
constexpr uint32_t kBeta = kTau * kEta;      // bound of c*s1 and c*s2
constexpr size_t kOmega = 75;                // most hints in a signature
constexpr int kZBits = 20;
constexpr int kW1Bits = 4;
constexpr size_t kPolyZSize = kN * kZBits / 8;    // 640
constexpr size_t kPolyW1Size = kN * kW1Bits / 8;  // 128
constexpr size_t kMuSize = 64;                    // mu and rho', from SHAKE256
constexpr size_t kChallengeSize = 32;             // c~

// Signature layout: c~ || z || hints (positions, then one end count per row).
constexpr size_t kZOffset = kChallengeSize;
constexpr size_t kHintOffset = kZOffset + kL * kPolyZSize;
static_assert(kHintOffset + kOmega + kK == kSignatureSize);
static_assert((kQ - 1) % kAlpha == 0 && (kQ - 1) / kAlpha == 16);

// SHAKE256 squeezes 136 bytes per permutation; SampleInBall reads 8 sign
// bytes and then at least 60 position bytes from its stream.
constexpr size_t kShake256Rate = 136;

using Poly = std::array<uint32_t, kN>;

// --- Arithmetic modulo q ----------------------------------------------------

constexpr uint64_t powMod(uint64_t base, uint64_t exponent) {
  uint64_t result = 1;
  base %= kQ;
  while (exponent > 0) {
    if (exponent & 1) result = result * base % kQ;
    base = base * base % kQ;
    exponent >>= 1;
  }
  return result;
}

// -q^-1 modulo 2^32, by Newton iteration (each step doubles the correct bits;
// q * q = 1 modulo 8 gives the first three).
constexpr uint32_t kNegQInverse = [] {
  uint32_t inverse = kQ;
  for (int i = 0; i < 4; ++i) inverse *= 2 - kQ * inverse;
  return 0u - inverse;
}();
static_assert(kQ * kNegQInverse == 0xFFFFFFFFu);

// x modulo q for x < 2q. Branch-free: x - q borrows into the top bit exactly
// when x < q.
constexpr uint32_t reduceOnce(uint32_t x) {
  x -= kQ;
  return x + (kQ & (0u - (x >> 31)));
}

constexpr uint32_t addMod(uint32_t a, uint32_t b) { return reduceOnce(a + b); }
constexpr uint32_t subMod(uint32_t a, uint32_t b) { return reduceOnce(a + kQ - b); }

// a * R^-1 modulo q, fully reduced, for a < q * 2^32.
constexpr uint32_t montgomeryReduce(uint64_t a) {
  const uint32_t m = static_cast<uint32_t>(a) * kNegQInverse;
  // a + m*q is divisible by 2^32 and below 2q * 2^32.
  return reduceOnce(static_cast<uint32_t>((a + uint64_t{m} * kQ) >> 32));
}

constexpr uint32_t montgomeryMul(uint32_t a, uint32_t b) {
  return montgomeryReduce(uint64_t{a} * b);
}

// R^2 modulo q, so that one Montgomery product takes a value into R form.
constexpr uint32_t kRSquared = static_cast<uint32_t>(powMod(2, 64));

// x * R modulo q, for x < q.
constexpr uint32_t toMontgomery(uint32_t x) { return montgomeryMul(x, kRSquared); }

static_assert(toMontgomery(1) == (uint64_t{1} << 32) % kQ);
static_assert(montgomeryMul(toMontgomery(kRootOfUnity), 1) == kRootOfUnity);
static_assert(powMod(kRootOfUnity, 256) == kQ - 1);  // order exactly 512

// --- Number-theoretic transform -----------------------------------------------
//
// X^256 + 1 splits into the 256 factors X - z^(2*brv(i)+1), z = 1753, where
// brv reverses 8 bits. The forward transform evaluates a polynomial at those
// points and leaves the value for factor i at index i: the order in which the
// matrix A is sampled, so products of transformed polynomials are coefficient
// by coefficient.

constexpr size_t bitReverse8(size_t k) {
  size_t reversed = 0;
  for (int bit = 0; bit < 8; ++bit) reversed |= ((k >> bit) & 1) << (7 - bit);
  return reversed;
}

// kZetas[k] = z^brv(k) * R modulo q: the twiddle of the k-th butterfly group,
// groups numbered level by level from the top.
constexpr std::array<uint32_t, kN> kZetas = [] {
  std::array<uint32_t, kN> zetas{};
  for (size_t k = 0; k < kN; ++k)
    zetas[k] = toMontgomery(static_cast<uint32_t>(powMod(kRootOfUnity, bitReverse8(k))));
  return zetas;
}();

// 256^-1 * R modulo q: undoes the factor 256 the inverse butterflies leave.
constexpr uint32_t kInverseScale = toMontgomery(static_cast<uint32_t>(powMod(kN, kQ - 2)));

void ntt(Poly& a) {
  size_t group = 0;
  for (size_t len = kN / 2; len >= 1; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[++group];
      for (size_t j = start; j < start + len; ++j) {
        const uint32_t t = montgomeryMul(zeta, a[j + len]);
        a[j + len] = subMod(a[j], t);
        a[j] = addMod(a[j], t);
      }
    }
  }
}

// The exact inverse of Ntt: the same groups walked backwards, each butterfly
// undone with the negated twiddle (z^-brv(k) = -z^(256-brv(k))).
void inverseNtt(Poly& a) {
  size_t group = kN;
  for (size_t len = 1; len < kN; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t minus_zeta = kQ - kZetas[--group];
      for (size_t j = start; j < start + len; ++j) {
        const uint32_t t = a[j];
        a[j] = addMod(t, a[j + len]);
        a[j + len] = montgomeryMul(minus_zeta, subMod(t, a[j + len]));
      }
    }
  }
  for (uint32_t& c : a) c = montgomeryMul(kInverseScale, c);
}

// --- Bit packing ----------------------------------------------------------------
//
// Every packed polynomial is its coefficients as fixed-width fields, first
// coefficient in the lowest bits, bytes little-endian.

template <int kBits>
void unpackFields(const uint8_t* in, Poly& out) {
  uint64_t buffer = 0;
  int held = 0;
  for (uint32_t& field : out) {
    while (held < kBits) {
      buffer |= uint64_t{*in++} << held;
      held += 8;
    }
    field = static_cast<uint32_t>(buffer) & ((1u << kBits) - 1);
    buffer >>= kBits;
    held -= kBits;
  }
}

template <int kBits>
void packFields(const Poly& in, uint8_t* out) {
  static_assert(kN * kBits % 8 == 0);
  uint64_t buffer = 0;
  int held = 0;
  for (uint32_t field : in) {
    buffer |= uint64_t{field} << held;
    held += kBits;
    while (held >= 8) {
      *out++ = static_cast<uint8_t>(buffer);
      buffer >>= 8;
      held -= 8;
    }
  }
}

// A small-coefficient polynomial of s1 or s2: each 3-bit field f stands for
// eta - f, which is -5 to 2 (fields above 2 * eta are not rejected).
void unpackEta(const uint8_t* in, Poly& out) {
  unpackFields<kEtaBits>(in, out);
  for (uint32_t& c : out) c = subMod(kEta, c);
}

// --- SHAKE ------------------------------------------------------------------------

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The first out.size() bytes of SHAKE(first || second). OpenSSL 3.0 squeezes
// only once per absorb, so a longer output means hashing again; XOF output is
// a prefix of any longer output, so this is the same stream.
bool shake(EVP_MD_CTX* ctx, const EVP_MD* md, ByteView first, ByteView second,
           std::span<uint8_t> out) {
  return EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, first.data(), first.size()) == 1 &&
         EVP_DigestUpdate(ctx, second.data(), second.size()) == 1 &&
         EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
}

// Samples the transformed matrix entry A[row][column] from rho: 23-bit
// little-endian candidates from SHAKE128(rho || column || row), those below q
// kept in order.
class MatrixSampler {
 public:
  MatrixSampler() : ctx_(EVP_MD_CTX_new()), stream_(kFirstSqueeze) {}

  Result<void> Sample(ByteView rho, uint8_t row, uint8_t column, Poly& out) {
    if (!ctx_) return Fail("SHAKE128 context allocation failed");
    const std::array<uint8_t, 2> nonce = {column, row};
    for (size_t length = kFirstSqueeze;; length *= 2) {
      stream_.resize(length);
      if (!shake(ctx_.get(), EVP_shake128(), rho, nonce, stream_)) return Fail("SHAKE128 failed");
      size_t filled = 0;
      for (size_t pos = 0; pos + 3 <= stream_.size() && filled < kN; pos += 3) {
        const uint32_t candidate = stream_[pos] | uint32_t{stream_[pos + 1]} << 8 |
                                   (uint32_t{stream_[pos + 2]} & 0x7F) << 16;
        if (candidate < kQ) out[filled++] = candidate;
      }
      if (filled == kN) return {};
    }
  }

 private:
  MdCtx ctx_;
  Bytes stream_;
};

// --- Key computation ----------------------------------------------------------------

// Working polynomials, wiped when done: they hold s1, s2 and values derived
// from them.
struct Workspace {
  std::array<Poly, kL> s1_hat;  // NTT(s1), times R
  Poly entry;                   // one entry of A, transformed
  std::array<uint64_t, kN> row_sum;
  Poly t;  // one row of t = A*s1 + s2
  Poly s2;
  Poly high;
  Poly low;

  ~Workspace() { SecureWipe(this, sizeof(*this)); }
};

// Sums of seven products of reduced values stay in Montgomery range.
static_assert(uint64_t{kL} * (kQ - 1) * (kQ - 1) < uint64_t{kQ} << 32);

// power2Round: t = high * 2^13 + low with low in (-2^12, 2^12]. `low` is kept
// as 2^12 - low, the packed form, which lies in [0, 2^13).
void power2Round(const Poly& t, Poly& high, Poly& low) {
  for (size_t i = 0; i < kN; ++i) {
    high[i] = (t[i] + (1u << (kD - 1)) - 1) >> kD;
    low[i] = (1u << (kD - 1)) - (t[i] - (high[i] << kD));
  }
}

// Writes the public key for the rho, s1 and s2 of `private_key` to
// `public_key`, and the packed t0 to `t0` unless it is null.
Result<void> computeKeyParts(ByteView private_key, uint8_t* public_key, uint8_t* t0) {
  const ByteView rho = private_key.first(kSeedSize);
  auto work = std::make_unique<Workspace>();
  MatrixSampler sampler;

  for (size_t j = 0; j < kL; ++j) {
    Poly& s = work->s1_hat[j];
    unpackEta(private_key.data() + kS1Offset + j * kPolyEtaSize, s);
    ntt(s);
    for (uint32_t& c : s) c = toMontgomery(c);
  }

  std::memcpy(public_key, rho.data(), kSeedSize);
  for (size_t i = 0; i < kK; ++i) {
    work->row_sum.fill(0);
    for (size_t j = 0; j < kL; ++j) {
      if (auto sampled =
              sampler.Sample(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), work->entry);
          !sampled) {
        return sampled;
      }
      for (size_t c = 0; c < kN; ++c)
        work->row_sum[c] += uint64_t{work->entry[c]} * work->s1_hat[j][c];
    }
    for (size_t c = 0; c < kN; ++c) work->t[c] = montgomeryReduce(work->row_sum[c]);
    inverseNtt(work->t);

    unpackEta(private_key.data() + kS2Offset + i * kPolyEtaSize, work->s2);
    for (size_t c = 0; c < kN; ++c) work->t[c] = addMod(work->t[c], work->s2[c]);

    power2Round(work->t, work->high, work->low);
    packFields<kT1Bits>(work->high, public_key + kSeedSize + i * kPolyT1Size);
    if (t0 != nullptr) packFields<kT0Bits>(work->low, t0 + i * kPolyT0Size);
  }
  return {};
}

Result<void> checkSize(ByteView private_key) {
  if (private_key.size() != kPrivateKeySize) {
    return Fail(Sprintf("Dilithium5 private key must be %zu bytes, got %zu", kPrivateKeySize,
                        private_key.size()));
  }
  return {};
}

// --- Signing and verification -------------------------------------------------------

using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Matrix = std::array<PolyVecL, kK>;

// x in [0, q) as the representative in [-(q-1)/2, (q-1)/2].
constexpr int32_t centered(uint32_t x) {
  const uint32_t upper = 0u - static_cast<uint32_t>(x > (kQ - 1) / 2);
  return static_cast<int32_t>(x - (kQ & upper));
}

constexpr uint32_t centeredAbs(uint32_t x) {
  const int32_t value = centered(x);
  const uint32_t sign = static_cast<uint32_t>(value >> 31);
  return (static_cast<uint32_t>(value) ^ sign) - sign;
}

// The largest centred absolute value of a vector of polynomials, read in full
// whatever the values.
template <size_t kCount>
uint32_t infinityNorm(const std::array<Poly, kCount>& v) {
  uint32_t norm = 0;
  for (const Poly& p : v) {
    for (uint32_t c : p) {
      const uint32_t a = centeredAbs(c);
      const uint32_t larger = 0u - static_cast<uint32_t>(a > norm);
      norm ^= (norm ^ a) & larger;
    }
  }
  return norm;
}

// Decompose with alpha = 2 * gamma2: r = high * alpha + low with low in
// (-gamma2, gamma2], except that the top value high = 16 folds to high = 0
// with low one smaller, so that high lies in [0, 15].
struct Decomposed {
  uint32_t high;
  int32_t low;
};

constexpr Decomposed decompose(uint32_t r) {
  const uint32_t remainder = r % kAlpha;
  const uint32_t wrap = 0u - static_cast<uint32_t>(remainder > kGamma2);
  const int32_t low = static_cast<int32_t>(remainder - (kAlpha & wrap));
  const uint32_t base = r - static_cast<uint32_t>(low);  // a multiple of alpha, at most q - 1
  const uint32_t top = 0u - static_cast<uint32_t>(base == kQ - 1);
  return {(base / kAlpha) & ~top, low - static_cast<int32_t>(top & 1u)};
}

static_assert(decompose(0).high == 0 && decompose(0).low == 0);
static_assert(decompose(kGamma2).high == 0 && decompose(kGamma2).low == int32_t{kGamma2});
static_assert(decompose(kGamma2 + 1).high == 1 &&
              decompose(kGamma2 + 1).low == 1 - int32_t{kGamma2});
static_assert(decompose(kQ - 1).high == 0 && decompose(kQ - 1).low == -1);
static_assert(decompose(15 * kAlpha + kGamma2 + 1).high == 0 &&
              decompose(15 * kAlpha + kGamma2 + 1).low == -int32_t{kGamma2});

// The high bits of r corrected by a hint: one step towards the side of its
// low bits, modulo 16. Public values only.
constexpr uint32_t useHint(uint32_t r, bool hint) {
  const Decomposed parts = decompose(r);
  if (!hint) return parts.high;
  return parts.low > 0 ? (parts.high + 1) & 15 : (parts.high + 15) & 15;
}

// SHAKE256 output of a fixed length into `out`.
bool shake256(EVP_MD_CTX* ctx, ByteView first, ByteView second, std::span<uint8_t> out) {
  return shake(ctx, EVP_shake256(), first, second, out);
}

// The challenge c: tau coefficients of +-1, the rest 0, from SHAKE256(c~).
// The first 8 bytes give the signs, the following bytes the positions (a
// byte above the current index is skipped). c~ is public.
Result<void> sampleInBall(EVP_MD_CTX* ctx, ByteView c_tilde, Poly& c) {
  Bytes stream;
  for (size_t length = kShake256Rate;; length *= 2) {
    stream.resize(length);
    if (!shake256(ctx, c_tilde, {}, stream)) return Fail("SHAKE256 failed");
    c.fill(0);
    uint64_t signs = 0;
    for (size_t b = 0; b < 8; ++b) signs |= uint64_t{stream[b]} << (8 * b);
    size_t pos = 8;
    size_t i = kN - kTau;
    for (; i < kN; ++i) {
      while (pos < length && stream[pos] > i) ++pos;
      if (pos == length) break;
      const size_t j = stream[pos++];
      c[i] = c[j];
      c[j] = (signs & 1) != 0 ? kQ - 1 : 1;
      signs >>= 1;
    }
    if (i == kN) return {};
  }
}

// c (transformed, times R) times each transformed polynomial of `v`, back in
// the ordinary domain.
template <size_t kCount>
void multiplyByChallenge(const Poly& c_hat, const std::array<Poly, kCount>& v,
                         std::array<Poly, kCount>& out) {
  for (size_t i = 0; i < kCount; ++i) {
    for (size_t k = 0; k < kN; ++k) out[i][k] = montgomeryMul(c_hat[k], v[i][k]);
    inverseNtt(out[i]);
  }
}

// Row `row` of A*v for transformed v held times R, back in the ordinary
// domain.
void matrixRowTimes(const PolyVecL& row, const PolyVecL& v_hat, std::array<uint64_t, kN>& sum,
                    Poly& out) {
  sum.fill(0);
  for (size_t j = 0; j < kL; ++j) {
    for (size_t k = 0; k < kN; ++k) sum[k] += uint64_t{row[j][k]} * v_hat[j][k];
  }
  for (size_t k = 0; k < kN; ++k) out[k] = montgomeryReduce(sum[k]);
  inverseNtt(out);
}

// Everything signing holds, wiped when done: the secret vectors, the mask and
// every value made from them.
struct SignWorkspace {
  Matrix a;         // A, transformed
  PolyVecL s1_hat;  // transformed
  PolyVecK s2_hat;
  PolyVecK t0_hat;
  PolyVecL y;
  PolyVecL y_hat;  // transformed, times R
  PolyVecK w;
  PolyVecK w1;
  PolyVecL z;
  PolyVecK r;  // w - c*s2, then w - c*s2 + c*t0
  PolyVecK ct0;
  Poly c_hat;  // transformed, times R
  std::array<uint64_t, kN> sum;
  std::array<uint8_t, kK * kPolyW1Size> w1_packed;
  std::array<uint8_t, kMuSize> mu;
  std::array<uint8_t, kMuSize> rho_prime;
  std::array<uint8_t, kPolyZSize> mask_stream;
  std::array<uint8_t, kChallengeSize> c_tilde;
  std::array<bool, kK * kN> hints;

  ~SignWorkspace() { SecureWipe(this, sizeof(*this)); }
};

// The mask y for attempt `kappa`: polynomial i from SHAKE256(rho' || kappa +
// i), 20-bit fields f standing for gamma1 - f.
bool expandMask(EVP_MD_CTX* ctx, SignWorkspace& work, uint32_t kappa) {
  for (size_t i = 0; i < kL; ++i) {
    const uint32_t nonce = kappa + static_cast<uint32_t>(i);
    const std::array<uint8_t, 2> nonce_bytes = {static_cast<uint8_t>(nonce),
                                                static_cast<uint8_t>(nonce >> 8)};
    if (!shake256(ctx, work.rho_prime, nonce_bytes, work.mask_stream)) return false;
    unpackFields<kZBits>(work.mask_stream.data(), work.y[i]);
    for (uint32_t& c : work.y[i]) c = subMod(kGamma1, c);
  }
  return true;
}

Result<void> expandMatrix(ByteView rho, Matrix& a) {
  MatrixSampler sampler;
  for (size_t i = 0; i < kK; ++i) {
    for (size_t j = 0; j < kL; ++j) {
      if (auto sampled =
              sampler.Sample(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), a[i][j]);
          !sampled) {
        return sampled;
      }
    }
  }
  return {};
}

// One signing attempt with the mask of `kappa`. Writes the signature and
// returns true when every bound holds, false when the attempt is rejected.
Result<bool> signAttempt(EVP_MD_CTX* ctx, SignWorkspace& work, uint32_t kappa, uint8_t* signature) {
  if (!expandMask(ctx, work, kappa)) return Fail("SHAKE256 failed");
  for (size_t j = 0; j < kL; ++j) {
    work.y_hat[j] = work.y[j];
    ntt(work.y_hat[j]);
    for (uint32_t& c : work.y_hat[j]) c = toMontgomery(c);
  }
  for (size_t i = 0; i < kK; ++i) {
    matrixRowTimes(work.a[i], work.y_hat, work.sum, work.w[i]);
    for (size_t k = 0; k < kN; ++k) work.w1[i][k] = decompose(work.w[i][k]).high;
    packFields<kW1Bits>(work.w1[i], work.w1_packed.data() + i * kPolyW1Size);
  }
  if (!shake256(ctx, work.mu, work.w1_packed, work.c_tilde)) return Fail("SHAKE256 failed");

  if (auto sampled = sampleInBall(ctx, work.c_tilde, work.c_hat); !sampled) {
    return std::unexpected(sampled.error());
  }
  ntt(work.c_hat);
  for (uint32_t& c : work.c_hat) c = toMontgomery(c);

  // c*s1 and c*s2 stay within beta for coefficients in [-eta, eta], which
  // the bounds below rely on. Keys made from arbitrary bytes have
  // coefficients down to -5, so for them the rare attempt beyond beta is
  // rejected as well, keeping z independent of s1 and the hints correct.
  multiplyByChallenge(work.c_hat, work.s1_hat, work.z);
  uint32_t rejected = static_cast<uint32_t>(infinityNorm(work.z) > kBeta);
  multiplyByChallenge(work.c_hat, work.s2_hat, work.r);
  rejected |= static_cast<uint32_t>(infinityNorm(work.r) > kBeta);

  // z = y + c*s1, which must stay below gamma1 - beta.
  for (size_t j = 0; j < kL; ++j) {
    for (size_t k = 0; k < kN; ++k) work.z[j][k] = addMod(work.z[j][k], work.y[j][k]);
  }
  rejected |= static_cast<uint32_t>(infinityNorm(work.z) >= kGamma1 - kBeta);

  // The low bits of w - c*s2 must stay below gamma2 - beta, so that the high
  // bits of w - c*s2 are w1.
  uint32_t low_norm = 0;
  for (size_t i = 0; i < kK; ++i) {
    for (size_t k = 0; k < kN; ++k) {
      work.r[i][k] = subMod(work.w[i][k], work.r[i][k]);
      const int32_t low = decompose(work.r[i][k]).low;
      const uint32_t sign = static_cast<uint32_t>(low >> 31);
      const uint32_t magnitude = (static_cast<uint32_t>(low) ^ sign) - sign;
      const uint32_t larger = 0u - static_cast<uint32_t>(magnitude > low_norm);
      low_norm ^= (low_norm ^ magnitude) & larger;
    }
  }
  rejected |= static_cast<uint32_t>(low_norm >= kGamma2 - kBeta);

  // c*t0 must stay below gamma2; the hints carry the high bits of
  // w - c*s2 + c*t0 over to w1.
  multiplyByChallenge(work.c_hat, work.t0_hat, work.ct0);
  rejected |= static_cast<uint32_t>(infinityNorm(work.ct0) >= kGamma2);
  size_t hint_count = 0;
  for (size_t i = 0; i < kK; ++i) {
    for (size_t k = 0; k < kN; ++k) {
      const uint32_t high = decompose(addMod(work.r[i][k], work.ct0[i][k])).high;
      const bool hint = high != work.w1[i][k];
      work.hints[i * kN + k] = hint;
      hint_count += hint;
    }
  }
  rejected |= static_cast<uint32_t>(hint_count > kOmega);
  if (rejected != 0) return false;

  std::memcpy(signature, work.c_tilde.data(), kChallengeSize);
  for (size_t j = 0; j < kL; ++j) {
    Poly& packed = work.y[j];  // no longer needed: reused for gamma1 - z
    for (size_t k = 0; k < kN; ++k) {
      packed[k] = static_cast<uint32_t>(static_cast<int32_t>(kGamma1) - centered(work.z[j][k]));
    }
    packFields<kZBits>(packed, signature + kZOffset + j * kPolyZSize);
  }
  uint8_t* hints = signature + kHintOffset;
  std::memset(hints, 0, kOmega + kK);
  size_t written = 0;
  for (size_t i = 0; i < kK; ++i) {
    for (size_t k = 0; k < kN; ++k) {
      if (work.hints[i * kN + k]) hints[written++] = static_cast<uint8_t>(k);
    }
    hints[kOmega + i] = static_cast<uint8_t>(written);
  }
  return true;
}

// Reads the hints of a signature, refusing every encoding but the one signing
// writes: end counts that never fall and stay within omega, positions strictly
// increasing within a row, unused position bytes zero.
bool unpackHints(const uint8_t* packed, std::array<bool, kK * kN>& hints) {
  hints.fill(false);
  size_t begin = 0;
  for (size_t i = 0; i < kK; ++i) {
    const size_t end = packed[kOmega + i];
    if (end < begin || end > kOmega) return false;
    for (size_t n = begin; n < end; ++n) {
      if (n > begin && packed[n] <= packed[n - 1]) return false;
      hints[i * kN + packed[n]] = true;
    }
    begin = end;
  }
  for (size_t n = begin; n < kOmega; ++n) {
    if (packed[n] != 0) return false;
  }
  return true;
}

struct VerifyWorkspace {
  PolyVecL z_hat;   // transformed, times R
  PolyVecK t1_hat;  // t1 * 2^d, transformed
  PolyVecK ct1;
  PolyVecL row;
  Poly c_hat;  // transformed, times R
  Poly w;
  Poly w1;
  std::array<uint64_t, kN> sum;
  std::array<bool, kK * kN> hints;
  std::array<uint8_t, kK * kPolyW1Size> w1_packed;
  std::array<uint8_t, kSeedSize> tr;
  std::array<uint8_t, kMuSize> mu;
  std::array<uint8_t, kChallengeSize> c_tilde;
};

bool verifySignature(ByteView public_key, ByteView message, ByteView signature) {
  auto work = std::make_unique<VerifyWorkspace>();
  for (size_t j = 0; j < kL; ++j) {
    Poly& z = work->z_hat[j];
    unpackFields<kZBits>(signature.data() + kZOffset + j * kPolyZSize, z);
    for (uint32_t& c : z) {
      // The field f stands for gamma1 - f, in [-(gamma1 - 1), gamma1].
      const int32_t value = static_cast<int32_t>(kGamma1) - static_cast<int32_t>(c);
      if (static_cast<uint32_t>(value < 0 ? -value : value) >= kGamma1 - kBeta) return false;
      c = subMod(kGamma1, c);
    }
    ntt(z);
    for (uint32_t& c : z) c = toMontgomery(c);
  }
  if (!unpackHints(signature.data() + kHintOffset, work->hints)) return false;

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  const ByteView c_tilde = signature.first(kChallengeSize);
  if (!shake256(ctx.get(), public_key, {}, work->tr) ||
      !shake256(ctx.get(), work->tr, message, work->mu) ||
      !sampleInBall(ctx.get(), c_tilde, work->c_hat)) {
    return false;
  }
  ntt(work->c_hat);
  for (uint32_t& c : work->c_hat) c = toMontgomery(c);

  for (size_t i = 0; i < kK; ++i) {
    Poly& t1 = work->t1_hat[i];
    unpackFields<kT1Bits>(public_key.data() + kSeedSize + i * kPolyT1Size, t1);
    for (uint32_t& c : t1) c <<= kD;  // at most 1023 * 2^13 = q - 1
    ntt(t1);
  }
  multiplyByChallenge(work->c_hat, work->t1_hat, work->ct1);

  // w1' = UseHint(h, A*z - c*t1*2^d), row by row.
  const ByteView rho = public_key.first(kSeedSize);
  MatrixSampler sampler;
  for (size_t i = 0; i < kK; ++i) {
    for (size_t j = 0; j < kL; ++j) {
      if (!sampler.Sample(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), work->row[j])) {
        return false;
      }
    }
    matrixRowTimes(work->row, work->z_hat, work->sum, work->w);
    for (size_t k = 0; k < kN; ++k) {
      work->w1[k] = useHint(subMod(work->w[k], work->ct1[i][k]), work->hints[i * kN + k]);
    }
    packFields<kW1Bits>(work->w1, work->w1_packed.data() + i * kPolyW1Size);
  }
  if (!shake256(ctx.get(), work->mu, work->w1_packed, work->c_tilde)) return false;
  return CRYPTO_memcmp(work->c_tilde.data(), c_tilde.data(), kChallengeSize) == 0;
}
}  // namespace

Result<Bytes> PublicKeyFromPrivateKey(ByteView private_key) {
  if (auto size = checkSize(private_key); !size) return std::unexpected(size.error());
  Bytes public_key(kPublicKeySize);
  if (auto parts = computeKeyParts(private_key, public_key.data(), nullptr); !parts) {
    return std::unexpected(parts.error());
  }
  return public_key;
}

Result<KeyPair> CompleteKeyPair(ByteView private_key) {
  if (auto size = checkSize(private_key); !size) return std::unexpected(size.error());
  KeyPair pair{Bytes(kPublicKeySize), SecureBytes(private_key.begin(), private_key.end())};
  uint8_t* completed = pair.private_key.data();
  if (auto parts = computeKeyParts(private_key, pair.public_key.data(), completed + kT0Offset);
      !parts) {
    return std::unexpected(parts.error());
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || !shake(ctx.get(), EVP_shake256(), pair.public_key, {},
                     std::span(completed + kTrOffset, kSeedSize))) {
    return Fail("SHAKE256 failed");
  }
  return pair;
}

Result<Bytes> Sign(ByteView private_key, ByteView message) {
  if (auto size = checkSize(private_key); !size) return std::unexpected(size.error());
  auto work = std::make_unique<SignWorkspace>();
  if (auto expanded = expandMatrix(private_key.first(kSeedSize), work->a); !expanded) {
    return std::unexpected(expanded.error());
  }
  for (size_t j = 0; j < kL; ++j) {
    unpackEta(private_key.data() + kS1Offset + j * kPolyEtaSize, work->s1_hat[j]);
    ntt(work->s1_hat[j]);
  }
  for (size_t i = 0; i < kK; ++i) {
    unpackEta(private_key.data() + kS2Offset + i * kPolyEtaSize, work->s2_hat[i]);
    ntt(work->s2_hat[i]);
    // Each 13-bit field f stands for 2^12 - f.
    Poly& t0 = work->t0_hat[i];
    unpackFields<kT0Bits>(private_key.data() + kT0Offset + i * kPolyT0Size, t0);
    for (uint32_t& c : t0) c = subMod(1u << (kD - 1), c);
    ntt(t0);
  }

  // mu = CRH(tr || M); the mask seed rho' = CRH(K || mu).
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || !shake256(ctx.get(), private_key.subspan(kTrOffset, kSeedSize), message, work->mu) ||
      !shake256(ctx.get(), private_key.subspan(kSeedSize, kSeedSize), work->mu, work->rho_prime)) {
    return Fail("SHAKE256 failed");
  }

  Bytes signature(kSignatureSize);
  // Each attempt takes L mask nonces of 16 bits; about four attempts are
  // expected, so running out of nonces does not happen in practice.
  for (uint32_t kappa = 0; kappa + kL <= 0x10000; kappa += kL) {
    auto attempt = signAttempt(ctx.get(), *work, kappa, signature.data());
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt) return signature;
  }
  return Fail("Dilithium5 signing ran out of mask nonces");
}

bool Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  return verifySignature(public_key, message, signature);
}

}  // namespace qor99::crypto::dilithium5
