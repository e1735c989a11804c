/*
 * Tests Dilithium5 key completion, signing and verification against stored reference data and
 * against properties that must hold for arbitrary keys. Inputs are deterministic: SHAKE256 expands
 * text labels into private keys and messages, and two JSON files supply key pairs and signature
 * hashes, so a failing run can be repeated exactly. The helpers read and write packed bit fields
 * directly at the offsets defined here, so the tests check the byte layout independently of the
 * library's own packing. Signature tests first make a signature that verifies, then alter one
 * input at a time and expect refusal.
 */
#include "crypto/dilithium5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace qor99::crypto::dilithium5 {
namespace {

constexpr uint32_t kQ = 8380417;
constexpr size_t kN = 256;
constexpr size_t kTrOffset = 64;
// Offsets follow the packed order rho, K, tr, s1, s2, t0. A secret polynomial takes 96 bytes
// because it packs 256 coefficients of 3 bits, so with 7 rows in s1 and 8 in s2 the s2 field
// starts at byte 768 and t0 at byte 1536.
constexpr size_t kS1Offset = 96;
constexpr size_t kS2Offset = kS1Offset + kL * 96;
constexpr size_t kT0Offset = kS2Offset + kK * 96;

struct ReferencePair {
  Bytes public_key;
  Bytes private_key;
};

std::vector<ReferencePair> LoadReferencePairs() {
  // The source directory macro is joined to the path as a string literal, so the data is found
  // from whatever directory the test runs in. Parsing a missing or malformed file throws, which
  // fails the calling test.
  std::ifstream file(QOR99_SOURCE_DIR "/tests/crypto/data/dilithium5-keypairs.json");
  const auto document = nlohmann::json::parse(file);
  std::vector<ReferencePair> pairs;
  for (const auto& pair : document.at("pairs")) {
    pairs.push_back({HexDecode(pair.at("public_key").get<std::string>()).value(),
                     HexDecode(pair.at("private_key").get<std::string>()).value()});
  }
  return pairs;
}

// Expands a label into as many bytes as asked for. A longer output for the same label begins with
// the shorter one, so callers that need unrelated bytes must use different labels.
Bytes Shake256(std::string_view label, size_t length) {
  Bytes out(length);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, label.data(), label.size()) == 1 &&
                  EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  // Freed before the expectation, so the context is released whether or not hashing succeeded.
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// A private key made of arbitrary bytes: its s1 and s2 fields cover all of 0
// to 7, that is coefficients -5 to 2, beyond what key generation samples.
Bytes ArbitraryPrivateKey(std::string_view label) { return Shake256(label, kPrivateKeySize); }

// The range must lie inside the input, since subspan does not check it; callers assert sizes
// first.
Bytes Slice(ByteView bytes, size_t offset, size_t length) {
  const auto part = bytes.subspan(offset, length);
  return {part.begin(), part.end()};
}

// Bits are numbered from the least significant bit of byte 0, and the first bit read becomes the
// lowest bit of the value. A 3-bit field at bit 6 takes bits 6 and 7 of byte 0, then bit 0 of byte
// 1.
uint32_t ReadField(ByteView bytes, size_t bit_offset, int bits) {
  uint32_t value = 0;
  for (int b = 0; b < bits; ++b) {
    const size_t bit = bit_offset + b;
    value |= uint32_t{(bytes[bit / 8] >> (bit % 8)) & 1u} << b;
  }
  return value;
}

// Inverse of ReadField. Each target bit is cleared and then set, so neighbouring fields sharing a
// byte keep their values.
void WriteField(Bytes& bytes, size_t bit_offset, int bits, uint32_t value) {
  for (int b = 0; b < bits; ++b) {
    const size_t bit = bit_offset + b;
    bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~(1u << (bit % 8))) |
                                          (((value >> b) & 1u) << (bit % 8)));
  }
}

// t = t1 * 2^13 + t0 modulo q for every coefficient, read back from the packed
// keys (t0 is stored as 2^12 - t0).
std::vector<uint32_t> ReassembleT(const KeyPair& pair) {
  std::vector<uint32_t> t(kK * kN);
  for (size_t i = 0; i < t.size(); ++i) {
    const uint32_t t1 = ReadField(pair.public_key, 8 * kSeedSize + 10 * i, 10);
    const uint32_t t0_field = ReadField(pair.private_key, 8 * kT0Offset + 13 * i, 13);
    // Signed 64-bit arithmetic lets the low part go negative, and adding q before the remainder
    // brings it back into range. With t1 = 0 and a t0 field of 4097 the sum is -1, which becomes
    // 8380416.
    t[i] = static_cast<uint32_t>((int64_t{t1} * 8192 + 4096 - t0_field + kQ) % kQ);
  }
  return t;
}

// On failure this records a test failure and returns an empty pair instead of stopping, so callers
// that go on to slice the result check its size first or rely on a key of valid length.
KeyPair Complete(const Bytes& private_key) {
  auto pair = CompleteKeyPair(private_key);
  EXPECT_TRUE(pair.has_value()) << pair.error().Message();
  return pair.value_or(KeyPair{});
}

// Both operands must be below q, or at least b no more than a + q, so the unsigned difference
// cannot wrap. SubMod(2, 7) gives q - 5, which stands for -5.
uint32_t SubMod(uint32_t a, uint32_t b) { return (a + kQ - b) % kQ; }
// The product of two reduced values can reach about 2^46, hence the widening to 64 bits before the
// remainder.
uint32_t MulMod(uint32_t a, uint32_t b) { return static_cast<uint32_t>(uint64_t{a} * b % kQ); }

TEST(Dilithium5Test, ReproducesReferenceKeyPairs) {
  const auto pairs = LoadReferencePairs();
  ASSERT_FALSE(pairs.empty());
  for (size_t n = 0; n < pairs.size(); ++n) {
    SCOPED_TRACE("pair " + std::to_string(n));
    const auto& reference = pairs[n];

    auto public_key = PublicKeyFromPrivateKey(reference.private_key);
    ASSERT_TRUE(public_key.has_value()) << public_key.error().Message();
    EXPECT_EQ(*public_key, reference.public_key);

    // tr and t0 are recomputed, not carried over: garble them first.
    Bytes garbled = reference.private_key;
    // The noise is as long as a whole private key, so the same offsets index both buffers.
    const Bytes noise = Shake256("garbled tr and t0 " + std::to_string(n), kPrivateKeySize);
    std::copy_n(noise.begin(), kSeedSize, garbled.begin() + kTrOffset);
    std::copy(noise.begin() + kT0Offset, noise.end(), garbled.begin() + kT0Offset);
    // Guards the test itself: if the noise changed nothing, the comparisons below would pass
    // without proving that tr and t0 are recomputed.
    ASSERT_NE(garbled, reference.private_key);

    const KeyPair completed = Complete(garbled);
    EXPECT_EQ(completed.public_key, reference.public_key);
    EXPECT_EQ(Bytes(completed.private_key.begin(), completed.private_key.end()),
              reference.private_key);
  }
}

TEST(Dilithium5Test, CompletingArbitraryBytesKeepsTheSecretsAndIsAFixedPoint) {
  struct Case {
    const char* name;
    Bytes private_key;
  };
  const Case cases[] = {
      {"SHAKE stream", ArbitraryPrivateKey("arbitrary private key")},
      {"all fields 7 (coefficients -5)", Bytes(kPrivateKeySize, 0xFF)},
      {"all fields 0 (coefficients 2)", Bytes(kPrivateKeySize, 0x00)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyPair pair = Complete(c.private_key);
    ASSERT_EQ(pair.public_key.size(), kPublicKeySize);
    ASSERT_EQ(pair.private_key.size(), kPrivateKeySize);
    const Bytes completed(pair.private_key.begin(), pair.private_key.end());

    // rho and K, then s1 and s2, exactly as given.
    EXPECT_EQ(Slice(completed, 0, kTrOffset), Slice(c.private_key, 0, kTrOffset));
    EXPECT_EQ(Slice(completed, kS1Offset, kT0Offset - kS1Offset),
              Slice(c.private_key, kS1Offset, kT0Offset - kS1Offset));
    // The public key starts with the same rho, and tr binds it.
    EXPECT_EQ(Slice(pair.public_key, 0, kSeedSize), Slice(completed, 0, kSeedSize));
    EXPECT_EQ(Slice(completed, kTrOffset, kSeedSize),
              Slice(Shake256(AsText(pair.public_key), kSeedSize), 0, kSeedSize));

    auto public_key = PublicKeyFromPrivateKey(c.private_key);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(*public_key, pair.public_key);

    // Feeding the completed key back in must change nothing, because tr and t0 now already hold
    // the values that completion computes.
    const KeyPair again = Complete(completed);
    EXPECT_EQ(again.public_key, pair.public_key);
    EXPECT_EQ(again.private_key, pair.private_key);
  }
}

// t = A*s1 + s2 must be affine in every coefficient of s1 and s2 over all
// eight field values, including the fields 5 to 7 (coefficients -3 to -5)
// that only arbitrary bytes contain: t(f) - t(2) = (2 - f) * (t(1) - t(2)).
// For s2 the change must be confined to its own coefficient of t.
TEST(Dilithium5Test, PublicValueIsAffineInEachSecretCoefficient) {
  struct Case {
    const char* name;
    size_t field_bit;  // first bit of the 3-bit field in the private key
    bool s2;
    size_t t_index;  // for s2: the coefficient of t it adds to
  };
  // Bit positions are eight times the polynomial's byte offset plus three per coefficient.
  // Coefficient 2 starts at bit 6 and coefficient 5 at bit 15, so both straddle a byte boundary,
  // while coefficient 255 ends on the last bit of its 96 bytes. The t index is unused for s1.
  const Case cases[] = {
      {"s1[0][0]", 8 * kS1Offset, false, 0},
      {"s1[3][2] (across a byte)", 8 * (kS1Offset + 3 * 96) + 3 * 2, false, 0},
      {"s1[6][255]", 8 * (kS1Offset + 6 * 96) + 3 * 255, false, 0},
      {"s2[0][5] (across a byte)", 8 * kS2Offset + 3 * 5, true, 5},
      {"s2[7][255]", 8 * (kS2Offset + 7 * 96) + 3 * 255, true, 7 * kN + 255},
  };
  const Bytes base = ArbitraryPrivateKey("affine base");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call starts from a fresh copy of the same base key, so rho, and with it the matrix A,
    // stays fixed and the chosen field is the sole difference between two results.
    auto t_with_field = [&](uint32_t field) {
      Bytes key = base;
      WriteField(key, c.field_bit, 3, field);
      return ReassembleT(Complete(key));
    };
    // A field f encodes the coefficient 2 - f, so field 2 gives the constant term and field 1
    // minus field 2 gives the slope.
    const auto t_zero = t_with_field(2);  // coefficient 0
    const auto t_one = t_with_field(1);   // coefficient 1
    for (uint32_t field = 0; field < 8; ++field) {
      SCOPED_TRACE("field " + std::to_string(field));
      const auto t = t_with_field(field);
      const uint32_t coefficient = SubMod(2, field);
      for (size_t i = 0; i < t.size(); ++i) {
        // For field 7 the coefficient is q - 5, so each entry of t must move by -5 times the slope
        // modulo q. For s1 the slope is not known in advance and is taken from the two measured
        // points.
        const uint32_t expected = MulMod(coefficient, SubMod(t_one[i], t_zero[i]));
        ASSERT_EQ(SubMod(t[i], t_zero[i]), expected) << "t index " << i;
        if (c.s2) {
          ASSERT_EQ(SubMod(t_one[i], t_zero[i]), i == c.t_index ? 1u : 0u) << "t index " << i;
        }
      }
    }
  }
}

// Both entry points must refuse the same sizes with the same text. The literal 4864 pins the
// layout: 96 bytes before s1, 672 for s1, 768 for s2 and 3328 for t0.
TEST(Dilithium5Test, RejectsWrongSizes) {
  for (size_t size :
       {size_t{0}, kSeedSize, kPublicKeySize, kPrivateKeySize - 1, kPrivateKeySize + 1}) {
    SCOPED_TRACE(size);
    const Bytes bytes(size, 0x42);
    const std::string expected =
        "Dilithium5 private key must be 4864 bytes, got " + std::to_string(size);
    auto public_key = PublicKeyFromPrivateKey(bytes);
    ASSERT_FALSE(public_key.has_value());
    EXPECT_EQ(public_key.error().Message(), expected);
    auto pair = CompleteKeyPair(bytes);
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().Message(), expected);
  }
}

// Message bytes of a given length, distinct for every length.
Bytes Message(size_t length) {
  // Putting the length in the label keeps a short message from being a prefix of a longer one.
  return Shake256("message of " + std::to_string(length) + " bytes", length);
}

// A signing error is recorded and yields an empty signature, which later size or verification
// assertions then catch.
Bytes SignOrFail(ByteView private_key, ByteView message) {
  auto signature = Sign(private_key, message);
  EXPECT_TRUE(signature.has_value()) << signature.error().Message();
  return signature.value_or(Bytes{});
}

// Signature layout: c~ (32) || z (7 x 640) || hint positions (75) || row ends (8).
constexpr size_t kZOffset = 32;
// One z polynomial holds 256 coefficients of 20 bits, which is 640 bytes, so the hints start at
// byte 32 + 4480 = 4512.
constexpr size_t kHintOffset = kZOffset + kL * 640;
// Capacity of the position list shared by all rows. The row ends that follow are running totals
// into that list, not counts per row.
constexpr size_t kOmega = 75;

struct KnownSignature {
  std::string key;  // "pair n" of the reference pairs, or a label for ArbitraryPrivateKey
  size_t message_length;
  std::string signature_sha256;
};

std::vector<KnownSignature> LoadKnownSignatures() {
  std::ifstream file(QOR99_SOURCE_DIR "/tests/crypto/data/dilithium5-signatures.json");
  const auto document = nlohmann::json::parse(file);
  std::vector<KnownSignature> known;
  for (const auto& entry : document.at("signatures")) {
    known.push_back({entry.at("key").get<std::string>(), entry.at("message_length").get<size_t>(),
                     entry.at("signature_sha256").get<std::string>()});
  }
  return known;
}

// Every key signs messages of 0, 1, 59 and 1000 bytes with exactly the
// signature a standard implementation makes, the signature verifies under the
// key's public key and no other, and signing again gives the same bytes.
TEST(Dilithium5Test, SignaturesMatchTheStandardImplementationAndVerify) {
  const auto pairs = LoadReferencePairs();
  const auto known = LoadKnownSignatures();
  ASSERT_EQ(pairs.size(), 6u);
  // Six reference pairs and two arbitrary-byte keys, each with four message lengths, make 32
  // entries. A shortened data file therefore fails here instead of quietly testing less.
  ASSERT_EQ(known.size(), (pairs.size() + 2) * 4);
  const Bytes unrelated_public_key = Complete(ArbitraryPrivateKey("unrelated key")).public_key;
  for (const auto& k : known) {
    SCOPED_TRACE(k.key + ", message of " + std::to_string(k.message_length) + " bytes");
    KeyPair pair;
    if (k.key.starts_with("pair ")) {
      // The pair number follows the five characters of the prefix, so "pair 3" selects index 3; an
      // index outside the list throws.
      const auto& reference = pairs.at(std::stoul(k.key.substr(5)));
      pair = {reference.public_key,
              SecureBytes(reference.private_key.begin(), reference.private_key.end())};
    } else {
      pair = Complete(ArbitraryPrivateKey(k.key));
    }
    const Bytes message = Message(k.message_length);
    const Bytes signature = SignOrFail(pair.private_key, message);
    ASSERT_EQ(signature.size(), kSignatureSize);
    EXPECT_EQ(HexEncode(Sha256({signature})), k.signature_sha256);
    EXPECT_TRUE(Verify(pair.public_key, message, signature));
    EXPECT_FALSE(Verify(unrelated_public_key, message, signature));
    EXPECT_EQ(SignOrFail(pair.private_key, message), signature);
  }
}

TEST(Dilithium5Test, RefusesChangedMessagesSignaturesAndKeys) {
  const auto pairs = LoadReferencePairs();
  ASSERT_GE(pairs.size(), 2u);
  const Bytes& public_key = pairs[0].public_key;
  const Bytes message = Message(59);
  const Bytes signature = SignOrFail(pairs[0].private_key, message);
  ASSERT_TRUE(Verify(public_key, message, signature));
  // The last row end equals the total number of hints. It must be above zero so that the first
  // hint position altered below is a real position and not padding.
  const size_t hint_count = signature[kSignatureSize - 1];
  ASSERT_GT(hint_count, 0u);

  // Each case departs from the verified combination in just one of key, message or signature, so
  // an acceptance points at the input that was not checked.
  struct Case {
    const char* name;
    Bytes key;
    Bytes message;
    Bytes signature;
  };
  auto flip_message = [&](size_t bit) {
    Bytes changed = message;
    changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    return Case{"message bit", public_key, changed, signature};
  };
  // The addition wraps modulo 256, so a delta of 0xFF lowers a byte by one. Used on the last row
  // end, it leaves the final stored position outside the counted hints.
  auto change_signature = [&](const char* name, size_t offset, uint8_t delta) {
    Bytes changed = signature;
    changed[offset] = static_cast<uint8_t>(changed[offset] + delta);
    return Case{name, public_key, message, changed};
  };
  auto resize = [](const Bytes& bytes, size_t size) {
    Bytes resized = bytes;
    resized.resize(size, 0);
    return resized;
  };
  const Case cases[] = {
      flip_message(0),
      flip_message(59 * 8 - 1),
      {"message extended", public_key, resize(message, 60), signature},
      {"message truncated", public_key, resize(message, 58), signature},
      {"empty message", public_key, {}, signature},
      change_signature("c~ first byte", 0, 1),
      change_signature("c~ last byte", 31, 0x80),
      change_signature("z first byte", kZOffset, 1),
      change_signature("z last byte", kHintOffset - 1, 1),
      change_signature("z middle byte", kZOffset + 7 * 640 / 2, 0x10),
      change_signature("first hint position", kHintOffset, 1),
      change_signature("last row end", kSignatureSize - 1, 0xFF),
      {"another key", pairs[1].public_key, message, signature},
      {"public key changed",
       [&] {
         Bytes changed = public_key;
         // Byte 100 lies beyond the 32 bytes of rho, so this alters the packed t1, whereas the
         // next case alters rho and thereby the matrix expanded from it.
         changed[100] ^= 1;
         return changed;
       }(),
       message, signature},
      {"public key rho changed",
       [&] {
         Bytes changed = public_key;
         changed[0] ^= 1;
         return changed;
       }(),
       message, signature},
      {"signature truncated", public_key, message, resize(signature, kSignatureSize - 1)},
      {"signature extended", public_key, message, resize(signature, kSignatureSize + 1)},
      {"signature empty", public_key, message, {}},
      {"public key truncated", resize(public_key, kPublicKeySize - 1), message, signature},
      {"public key extended", resize(public_key, kPublicKeySize + 1), message, signature},
      {"all-zero signature", public_key, message, Bytes(kSignatureSize, 0)},
      {"all-ones signature", public_key, message, Bytes(kSignatureSize, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Verify(c.key, c.message, c.signature));
  }
}

// The hint encoding has exactly one form; every other is refused, and so are
// z coefficients at or beyond gamma1 - beta.
TEST(Dilithium5Test, RefusesMalformedHintsAndOutOfRangeZ) {
  const auto pairs = LoadReferencePairs();
  ASSERT_FALSE(pairs.empty());
  // A message whose signature has a row with two hints and room left.
  Bytes message;
  Bytes signature;
  // kK means no suitable row has been found yet. Once a row is set the loop condition stops the
  // search, leaving message and signature at the length that matched.
  size_t row = kK;
  for (size_t length = 0; length < 64 && row == kK; ++length) {
    message = Message(length);
    signature = SignOrFail(pairs[0].private_key, message);
    size_t begin = 0;
    for (size_t i = 0; i < kK; ++i) {
      const size_t end = signature[kHintOffset + kOmega + i];
      // Ends are cumulative, so a row's hint count is its end minus the previous one. Ends
      // starting 3, 5, 5 mean rows of three, two and no hints.
      if (end - begin >= 2) {
        row = i;
        break;
      }
      begin = end;
    }
  }
  ASSERT_LT(row, kK) << "no signature with two hints in one row";
  ASSERT_TRUE(Verify(pairs[0].public_key, message, signature));
  const size_t row_begin = row == 0 ? 0 : signature[kHintOffset + kOmega + row - 1];
  const size_t total = signature[kSignatureSize - 1];
  // With all 75 slots in use the last one would be a real position, and the padding case below
  // would no longer test padding.
  ASSERT_LT(total, kOmega);

  struct Case {
    const char* name;
    // Changes are applied to a fresh copy of the valid signature for each case, so they do not
    // build up.
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"positions swapped",
       [&](Bytes& s) { std::swap(s[kHintOffset + row_begin], s[kHintOffset + row_begin + 1]); }},
      {"position repeated",
       [&](Bytes& s) { s[kHintOffset + row_begin + 1] = s[kHintOffset + row_begin]; }},
      {"padding not zero", [&](Bytes& s) { s[kHintOffset + kOmega - 1] = 1; }},
      {"last end beyond omega", [&](Bytes& s) { s[kSignatureSize - 1] = kOmega + 1; }},
      {"ends falling",
       [&](Bytes& s) {
         const size_t ends = kHintOffset + kOmega;
         // Row i needs a successor to exceed, so when the chosen row is the last one the pair
         // shifts down by one. If the later end is 5, the earlier becomes 6.
         const size_t i = row + 1 < kK ? row : row - 1;  // rows i and i + 1
         s[ends + i] = static_cast<uint8_t>(s[ends + i + 1] + 1);
       }},
      {"z coefficient gamma1 (field 0)",
       [&](Bytes& s) {
         s[kZOffset] = 0;
         s[kZOffset + 1] = 0;
         // The first 20-bit field covers two bytes and the low half of the third; the mask keeps
         // the high half, which belongs to the next coefficient.
         s[kZOffset + 2] &= 0xF0;
       }},
      {"z coefficient gamma1 - beta (field 120)",
       [&](Bytes& s) {
         // A field f encodes gamma1 - f, so 120 gives exactly gamma1 - beta, the smallest positive
         // value that must be refused.
         s[kZOffset] = 120;
         s[kZOffset + 1] = 0;
         s[kZOffset + 2] &= 0xF0;
       }},
      {"z coefficient -(gamma1 - 1) (field 2^20 - 1)",
       [&](Bytes& s) {
         // Coefficient 255 of the first polynomial starts at bit 5100, the upper half of byte 637,
         // and runs through byte 639. Setting all its bits gives the most negative value, and the
         // low half of byte 637 stays with coefficient 254.
         s[kZOffset + 640 - 3] |= 0xF0;
         s[kZOffset + 640 - 2] = 0xFF;
         s[kZOffset + 640 - 1] = 0xFF;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = signature;
    c.change(changed);
    // Ensures the edit really altered the signature, since an unchanged one would verify and be
    // reported as a wrong acceptance.
    ASSERT_NE(changed, signature);
    EXPECT_FALSE(Verify(pairs[0].public_key, message, changed));
  }
}

// Signing must report a bad key length as an error with the same wording as key completion, before
// a signature is produced.
TEST(Dilithium5Test, SignRejectsWrongKeySizes) {
  for (size_t size : {size_t{0}, kPublicKeySize, kPrivateKeySize - 1, kPrivateKeySize + 1}) {
    SCOPED_TRACE(size);
    auto signature = Sign(Bytes(size, 0x42), Message(1));
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error().Message(),
              "Dilithium5 private key must be 4864 bytes, got " + std::to_string(size));
  }
}

}  // namespace
}  // namespace qor99::crypto::dilithium5
