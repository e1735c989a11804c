/*
 * Holds the crypto layer to published test vectors, to OpenSSL and command line output, and to its
 * own rules on limits and errors. Most tests decode hex inputs, call one primitive, check that the
 * Result has a value before reading it, and compare hex text so that a mismatch is readable.
 * Failures are expected as error values with exact messages, which makes those texts part of the
 * contract. The Argon2id tests share one process-wide memory gate: whoever changes its budget must
 * restore it, and its use must be back at zero after a call.
 */
#include "crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "crypto/abandon.h"
#include "crypto/memory_gate.h"

namespace qor99::crypto {
namespace {

using ::testing::HasSubstr;

// A malformed literal fails the test but does not stop it: ASSERT cannot be used in a function
// that returns a value, so the caller goes on with empty bytes.
Bytes Unhex(std::string_view hex) {
  Result<Bytes> bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes());
}

std::string Hex(ByteView bytes) { return HexEncode(bytes); }

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// Takes the low byte of each draw. The tests seed the generator with a constant and std::mt19937
// has a standardised sequence, so a failing input comes back on the next run.
Bytes RandomInput(std::mt19937& random, size_t size) {
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// --- Digests (FIPS 180-4 and FIPS 202 examples) ----------------------------

TEST(Digest, Sha256KnownAnswers) {
  // An empty list of parts gives the digest of the empty message.
  EXPECT_EQ(Hex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256({AsBytes("abc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long, so the padding and the 8-byte length no longer fit in its
  // 64-byte block and a second block is needed.
  EXPECT_EQ(Hex(Sha256({AsBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")})),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, Sha3KnownAnswers) {
  EXPECT_EQ(Hex(Sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(Hex(Sha3_256({AsBytes("abc")})),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Hex(Sha3_512({AsBytes("abc")})),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

// The 300-byte SHAKE256 output is compared by its last 32 bytes, 268 to 299. With a rate of 136
// bytes the third block starts at 272, so the slice spans the second and third squeezed blocks.
TEST(Digest, ShakeKnownAnswers) {
  // 200 bytes exceed the rate of both functions, 168 for SHAKE128 and 136 for SHAKE256, so
  // absorbing takes more than one permutation.
  const Bytes a3 = Repeat(0xa3, 200);  // the 1600-bit example message
  EXPECT_EQ(Hex(Shake128({}, 32)),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(Hex(Shake128({a3}, 32)),
            "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037");
  EXPECT_EQ(Hex(Shake256({}, 64)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
  EXPECT_EQ(Hex(Shake256({a3}, 64)),
            "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
            "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b");
  // Squeezing past the first rate block; no output at all for length 0.
  EXPECT_EQ(Hex(ByteView(Shake256({AsBytes("abc")}, 300)).last(32)),
            "2ddf384af3334560ea1d363966caa7d8ddcbec7da52b42215c11d5f8ee57f341");
  EXPECT_TRUE(Shake256({AsBytes("abc")}, 0).empty());
}

// The boundaries between parts leave no trace in the digest: "ab" with "c" hashes like "a" with
// "bc". A caller that needs fields kept apart has to put lengths or separators into the message
// itself.
TEST(Digest, PartsAreHashedAsOneMessage) {
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const ByteView whole = AsBytes(message);
  // Cuts at 0 and at the full 56 bytes leave an empty head or tail; 27 falls in the middle.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{27}, message.size()}) {
    SCOPED_TRACE(cut);
    ByteView head = whole.first(cut), tail = whole.subspan(cut);
    // The empty part in the middle must change nothing either.
    EXPECT_EQ(Sha256({head, {}, tail}), Sha256({whole}));
    EXPECT_EQ(Sha3_256({head, tail}), Sha3_256({whole}));
    EXPECT_EQ(Sha3_512({head, tail}), Sha3_512({whole}));
    EXPECT_EQ(Shake256({head, tail}, 100), Shake256({whole}, 100));
  }
}

// --- HMAC (RFC 4231) -------------------------------------------------------

TEST(Hmac, Rfc4231Cases) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const std::string test6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Case cases[] = {
      {"1", Repeat(0x0b, 20), Unhex("4869205468657265"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", Unhex("4a656665"), Unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"6 (key longer than a block)", Repeat(0xaa, 131), Bytes(test6.begin(), test6.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.mac);
  }
}

// --- HKDF (RFC 5869) -------------------------------------------------------

TEST(Hkdf, Rfc5869Sha256Cases) {
  struct Case {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    const char* okm;
  };
  const Case cases[] = {
      {"1 basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2 longer inputs and outputs",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
       "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3 empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected output also sets the length to ask for: 84 hex digits mean 42 bytes, which take
    // two 32-byte HKDF blocks, and the 82 bytes of the second case take three.
    const Bytes okm = Unhex(c.okm);
    Result<SecureBytes> out = HkdfSha256(Unhex(c.ikm), Unhex(c.salt), Unhex(c.info), okm.size());
    // ASSERT rather than EXPECT, because the next line reads the value and a failed Result holds
    // none.
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(Hex(*out), c.okm);
  }
}

// HMAC pads a short key with zeros up to its block size, so an empty salt and 32 zero bytes become
// the same key. The 50 bytes asked for reach into a second output block.
TEST(Hkdf, EmptySaltMeansHashLengthZeros) {
  const Bytes ikm = Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  EXPECT_EQ(HkdfSha256(ikm, {}, AsBytes("x"), 50).value(),
            HkdfSha256(ikm, Bytes(32, 0), AsBytes("x"), 50).value());
  EXPECT_EQ(HkdfSha3_256(ikm, {}, AsBytes("x"), 50).value(),
            HkdfSha3_256(ikm, Bytes(32, 0), AsBytes("x"), 50).value());
  // Empty input keying material is allowed too.
  Result<SecureBytes> empty_key = HkdfSha256({}, {}, {}, 32);
  // The digest below pins the result for no key, no salt and no info, so empty views must work for
  // all three at once.
  ASSERT_TRUE(empty_key.has_value()) << empty_key.error().Message();
  EXPECT_EQ(Hex(*empty_key), "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
}

TEST(Hkdf, Sha3_256MatchesOpensslCommandLine) {
  // openssl kdf -keylen 80 -kdfopt digest:SHA3-256 -kdfopt key:"input key material"
  //     -kdfopt salt:salt -kdfopt info:context HKDF
  Result<SecureBytes> out =
      HkdfSha3_256(AsBytes("input key material"), AsBytes("salt"), AsBytes("context"), 80);
  // 80 bytes are two whole blocks and half of a third, so the expansion's chaining and its final
  // cut are both covered.
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Hex(*out),
            "18a8c06a5228b7275f03cb21bcfbc91d1c1ae5d31519072dd6d15dd0ac93d35b"
            "9257e0f18ea73ba3dbc3987f65c4f37c74445f643cd0cada2ba1c2cc7f60e032"
            "ac91870d3f9183521b2b6224751b2d90");
}

// HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160
// in all, are the most it can give.
TEST(Hkdf, OutputLengthLimits) {
  const Bytes key(32, 7);
  // The braced list deduces one element type, so this compiles only while both functions keep the
  // same signature.
  for (auto derive : {HkdfSha256, HkdfSha3_256}) {
    Result<SecureBytes> longest = derive(key, {}, {}, 255 * 32);
    ASSERT_TRUE(longest.has_value()) << longest.error().Message();
    EXPECT_EQ(longest->size(), 255u * 32);
    // A shorter output is a prefix of a longer one.
    Result<SecureBytes> shorter = derive(key, {}, {}, 33);
    ASSERT_TRUE(shorter.has_value());
    // 33 bytes reach one byte into the second block, so the comparison covers the step between
    // blocks as well as the first one.
    EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), longest->begin()));

    // 8161 bytes would need block number 256, which the one-byte counter cannot hold; the call has
    // to fail instead of returning less.
    Result<SecureBytes> too_long = derive(key, {}, {}, 255 * 32 + 1);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().Message(), "hkdf: entropy limit reached");

    // Asking for nothing succeeds with an empty value, unlike asking for too much.
    Result<SecureBytes> nothing = derive(key, {}, {}, 0);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->empty());
  }
}

// --- PBKDF2 ------------------------------------------------------------------

// OpenSSL's own PBKDF2, the reference for the fast one.
Bytes OpensslPbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  static const uint8_t kNothing = 0;
  // An empty view may have a null data pointer, so the address of a dummy byte is passed instead;
  // the length of 0 keeps that byte from being read.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(
                reinterpret_cast<const char*>(password.empty() ? &kNothing : password.data()),
                static_cast<int>(password.size()), salt.empty() ? &kNothing : salt.data(),
                static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                static_cast<int>(length), out.data()),
            1);
  return out;
}

TEST(Pbkdf2, Sha256KnownAnswers) {
  // RFC 7914, section 11.
  Result<SecureBytes> one = Pbkdf2HmacSha256(AsBytes("passwd"), AsBytes("salt"), 1, 64);
  ASSERT_TRUE(one.has_value());
  // 64 bytes are two SHA-256 blocks, each derived separately from its own block index, so the
  // second line of hex checks that the index advances.
  EXPECT_EQ(Hex(*one),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // The high count runs the iteration loop for long, which the single iteration above never
  // enters.
  Result<SecureBytes> many = Pbkdf2HmacSha256(AsBytes("Password"), AsBytes("NaCl"), 80000, 64);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(Hex(*many),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Goes through 7 password sizes, 7 salt sizes, 4 counts and 6 lengths, 1176 combinations, each
// compared with OpenSSL.
TEST(Pbkdf2, Sha256EqualsOpensslForAllShapesOfInput) {
  std::mt19937 random(2024);
  // Password sizes around the HMAC block (64): shorter keys are padded,
  // longer ones hashed first.
  const size_t password_sizes[] = {0, 1, 20, 63, 64, 65, 200};
  // The first HMAC hashes the salt, a 4-byte block index and at least 9 bytes of padding. A
  // 16-byte salt needs 29 bytes and fits one SHA-256 block; from 52 bytes on it spills over, as 55
  // does with 68.
  const size_t salt_sizes[] = {0, 1, 16, 55, 56, 64, 100};
  // A count of 1 uses the first HMAC as it is; 2 and 3 are the smallest counts that XOR further
  // rounds into it.
  const uint32_t iteration_counts[] = {1, 2, 3, 1000};
  // 31, 32 and 33 lie around one hash output: a cut block, a whole one, and one byte of a second.
  const size_t lengths[] = {1, 31, 32, 33, 64, 100};
  for (size_t password_size : password_sizes) {
    for (size_t salt_size : salt_sizes) {
      // Drawn once for each pair of sizes, so all counts and lengths below work on the same
      // password and salt. Changing a size list shifts every later draw.
      const Bytes password = RandomInput(random, password_size);
      const Bytes salt = RandomInput(random, salt_size);
      for (uint32_t iterations : iteration_counts) {
        for (size_t length : lengths) {
          SCOPED_TRACE(testing::Message()
                       << "password " << password_size << ", salt " << salt_size << ", iterations "
                       << iterations << ", length " << length);
          Result<SecureBytes> ours = Pbkdf2HmacSha256(password, salt, iterations, length);
          ASSERT_TRUE(ours.has_value()) << ours.error().Message();
          // ASSERT ends the test at the first mismatch, whose shape the trace names, instead of
          // repeating it for the remaining combinations.
          ASSERT_EQ(Hex(*ours), Hex(OpensslPbkdf2Sha256(password, salt, iterations, length)));
        }
      }
    }
  }
}

TEST(Pbkdf2, Sha256EqualsOpensslAtProofStrength) {
  // The two literals join without a space into 41 bytes, still below the 64-byte HMAC block, so
  // this key is padded and not hashed.
  const std::string password =
      "correct horse battery staple"
      "my passphrase";
  const std::string salt = "proof-salt-wallet";
  Result<SecureBytes> ours = Pbkdf2HmacSha256(AsBytes(password), AsBytes(salt), 600000, 32);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(Hex(*ours), Hex(OpensslPbkdf2Sha256(AsBytes(password), AsBytes(salt), 600000, 32)));
}

// Zero must come back as an error, not be treated as one iteration or yield an unfilled buffer.
// Both hash variants share the wording.
TEST(Pbkdf2, RejectsZeroIterations) {
  for (auto derive : {Pbkdf2HmacSha256, Pbkdf2HmacSha512}) {
    Result<SecureBytes> out = derive(AsBytes("password"), AsBytes("salt"), 0, 32);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "pbkdf2: iteration count must be at least 1");
  }
}

// BIP-39 uses the word "mnemonic" followed by the passphrase as the salt, with 2048 iterations.
// The sentence is 93 bytes, longer than SHA-256's 64-byte block but shorter than SHA-512's 128, so
// the key must be padded here and not hashed.
TEST(Pbkdf2, Sha512KnownAnswer) {
  // The BIP-39 seed of "abandon ... about" with the passphrase "TREZOR".
  const std::string mnemonic =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about";
  Result<SecureBytes> seed =
      Pbkdf2HmacSha512(AsBytes(mnemonic), AsBytes("mnemonicTREZOR"), 2048, 64);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(Hex(*seed),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e5349553"
            "1f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
}

// --- Argon2id ----------------------------------------------------------------

TEST(Argon2id, MatchesArgon2CommandLine) {
  struct Case {
    const char* command;  // what produced `hash`
    const char* password;
    const char* salt;
    Argon2Params params;
    const char* hash;
  };
  // The tool's -m is a power of two while memory_kib is a plain count: -m 12 means 4096 KiB and -m
  // 10 means 1024 KiB. The other options carry over unchanged.
  const Case cases[] = {
      {"echo -n password | argon2 somesalt -id -t 2 -m 12 -p 4 -l 32 -r",
       "password",
       "somesalt",
       {.time_cost = 2, .memory_kib = 4096, .lanes = 4, .length = 32},
       "97d463f052e6dc474ee130c5c29503d6f9babe3bc0872979047c298cc993e691"},
      {"echo -n 'correct horse' | argon2 saltsaltsaltsalt -id -t 3 -m 10 -p 1 -l 64 -r",
       "correct horse",
       "saltsaltsaltsalt",
       {.time_cost = 3, .memory_kib = 1024, .lanes = 1, .length = 64},
       "cf237fb4103b5f514e0ebec17a334b35ba0257db7661f2d7d10bb0927fe576b7"
       "fd9e6cdfa4d6bc42da3d98e07e4bd6409eeb9ed9bb706845bfd8ba5bc510d1fc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<SecureBytes> out = Argon2id(AsBytes(c.password), AsBytes(c.salt), c.params);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(Hex(*out), c.hash);
  }
}

// Each case breaks one limit and keeps the other parameters valid, so the message can only come
// from that one: a salt of 5 bytes where 8 are needed, 4 KiB where one lane needs 8, a tag of 3
// bytes where 4 are the least.
TEST(Argon2id, OutOfRangeParametersAreErrorValues) {
  struct Case {
    const char* salt;
    Argon2Params params;
    const char* message;
  };
  const Case cases[] = {
      {"short",
       {.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32},
       "argon2id: Salt is too short"},
      {"somesalt",
       {.time_cost = 0, .memory_kib = 64, .lanes = 1, .length = 32},
       "argon2id: Time cost is too small"},
      {"somesalt",
       {.time_cost = 1, .memory_kib = 64, .lanes = 0, .length = 32},
       "argon2id: Too few lanes"},
      {"somesalt",
       {.time_cost = 1, .memory_kib = 4, .lanes = 1, .length = 32},
       "argon2id: Memory cost is too small"},
      {"somesalt",
       {.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 3},
       "argon2id: Output is too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<SecureBytes> out = Argon2id(AsBytes("password"), AsBytes(c.salt), c.params);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.message);
  }
  // Rejected calls must leave nothing reserved, or the gate would slowly fill up with memory that
  // nobody uses.
  EXPECT_EQ(Argon2MemoryGate().InUse(), 0u);
}

// The argument is in bytes and the result in KiB. A quarter of 2 GiB is 512 MiB and is used as it
// is; a quarter of half a GiB is 128 MiB and is raised to 256 MiB; a quarter of 64 GiB is 16 GiB
// and is cut to 1 GiB. Zero gives the lower bound.
TEST(Argon2id, DefaultBudgetIsAQuarterOfMemoryWithinBounds) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_EQ(DefaultArgon2BudgetKib(0), 256u * 1024);
  EXPECT_EQ(DefaultArgon2BudgetKib(kGiB / 2), 256u * 1024);
  EXPECT_EQ(DefaultArgon2BudgetKib(2 * kGiB), 512u * 1024);
  EXPECT_EQ(DefaultArgon2BudgetKib(64 * kGiB), 1024u * 1024);
  // This reads the live gate, so it also depends on other tests having put the real budget back.
  const uint64_t budget = Argon2MemoryGate().Budget();
  EXPECT_GE(budget, 256u * 1024);
  EXPECT_LE(budget, 1024u * 1024);
}

// Runs with a small gate budget and restores the real one afterwards.
class Argon2Gate : public ::testing::Test {
 protected:
  // The gate outlives each test, so the budget is saved before a test changes it, and the peak
  // left by earlier tests is cleared.
  void SetUp() override {
    saved_budget_ = Argon2MemoryGate().Budget();
    Argon2MemoryGate().ResetPeak();
  }
  // GoogleTest runs TearDown even when an ASSERT ended the test body early, so a failure here does
  // not leave the small budget to later tests.
  void TearDown() override { Argon2MemoryGate().SetBudget(saved_budget_); }

 private:
  uint64_t saved_budget_ = 0;
};

TEST_F(Argon2Gate, ConcurrentCallsStayWithinTheBudgetAndAllFinish) {
  constexpr uint64_t kBudgetKib = 1024;
  // One call of each kind needs 256 + 512 + 384 = 1152 KiB, more than the budget of 1024, so even
  // three different calls cannot all run at once.
  const Argon2Params kinds[] = {{.time_cost = 1, .memory_kib = 256, .lanes = 1, .length = 32},
                                {.time_cost = 1, .memory_kib = 512, .lanes = 2, .length = 32},
                                {.time_cost = 2, .memory_kib = 384, .lanes = 1, .length = 32}};
  // The expected tags are made one after another under the normal budget, so the threads' results
  // are compared with runs that had no competition.
  std::vector<std::string> expected;
  for (const Argon2Params& params : kinds) {
    Result<SecureBytes> out = Argon2id(AsBytes("password"), AsBytes("somesalt"), params);
    ASSERT_TRUE(out.has_value());
    expected.push_back(Hex(*out));
  }

  Argon2MemoryGate().SetBudget(kBudgetKib);
  // The calls above have already moved the peak; without a second reset the lower bound checked at
  // the end could be met by them alone.
  Argon2MemoryGate().ResetPeak();
  constexpr int kThreads = 12;
  // Sized before the threads start: each thread writes only its own element, and the vector does
  // not reallocate meanwhile.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      Result<SecureBytes> out =
          Argon2id(AsBytes("password"), AsBytes("somesalt"), kinds[t % std::size(kinds)]);
      // An error is stored as its message, which cannot equal the expected hex, so the main thread
      // reports it in the comparison below.
      results[t] = out ? Hex(*out) : out.error().Message();
    });
  }
  // All threads must be joined before results and the gate's counters are read.
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], expected[t % std::size(kinds)]) << t;
  EXPECT_LE(Argon2MemoryGate().Peak(), kBudgetKib);
  // At least the smallest call must show in the peak; a gate that counted nothing would pass the
  // upper bound trivially.
  EXPECT_GE(Argon2MemoryGate().Peak(), 256u);
  EXPECT_EQ(Argon2MemoryGate().InUse(), 0u);
}

// A request above the whole budget could never fit, so waiting for room would last for ever. It is
// let through, and the peak shows its full 1024 KiB, not a figure cut down to the budget of 64.
TEST_F(Argon2Gate, CallLargerThanTheBudgetIsServedNotRefused) {
  Argon2MemoryGate().SetBudget(64);
  Result<SecureBytes> out =
      Argon2id(AsBytes("password"), AsBytes("somesalt"),
               {.time_cost = 1, .memory_kib = 1024, .lanes = 1, .length = 32});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Argon2MemoryGate().Peak(), 1024u);
  EXPECT_EQ(Argon2MemoryGate().InUse(), 0u);
}

// --- AES-256-GCM -------------------------------------------------------------

TEST(Aes256Gcm, KnownAnswers) {
  // The AES-256 cases of the original GCM test set: all-zero key and nonce.
  const Bytes key(kAesKeySize, 0), nonce(kGcmNonceSize, 0);
  // With no plaintext the sealed result is the 16-byte tag alone.
  Result<Bytes> empty = Aes256GcmSeal(key, nonce, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  // One block of plaintext gives 16 bytes of ciphertext followed by the 16-byte tag.
  Result<Bytes> block = Aes256GcmSeal(key, nonce, Bytes(16, 0));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(Hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Aes256Gcm, AssociatedDataIsAuthenticated) {
  // Test case 16 of the original GCM test set (AES-256 with associated data).
  const Bytes key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = Unhex("cafebabefacedbaddecaf888");
  const Bytes plaintext = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const Bytes associated = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Result<Bytes> sealed = Aes256GcmSeal(key, nonce, plaintext, associated);
  ASSERT_TRUE(sealed.has_value());
  // The first two literals are the 60 bytes of ciphertext, as long as the plaintext and ending in
  // a partial block of 12; the third is the tag.
  EXPECT_EQ(Hex(*sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  Result<SecureBytes> opened = Aes256GcmOpen(key, nonce, *sealed, associated);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  // The types differ, SecureBytes against Bytes, so the contents are compared as ranges.
  EXPECT_TRUE(std::ranges::equal(*opened, plaintext));
  // Other associated data, or none, does not open it.
  Bytes other = associated;
  other[0] ^= 1;
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, *sealed, other).has_value());
  // Leaving the argument out means empty associated data, which is not what was sealed.
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, *sealed).has_value());
}

TEST(Aes256Gcm, RoundTrip) {
  std::mt19937 random(7);
  const Bytes key = RandomInput(random, kAesKeySize);
  const Bytes nonce = RandomInput(random, kGcmNonceSize);
  // Covers no data, a partial block, exactly one block, and 62 blocks with 8 bytes left over.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{1000}}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = RandomInput(random, size);
    Result<Bytes> sealed = Aes256GcmSeal(key, nonce, plaintext);
    ASSERT_TRUE(sealed.has_value());
    // Sealing adds the tag and nothing else: the nonce is not part of the result, so the caller
    // has to keep it for opening.
    EXPECT_EQ(sealed->size(), size + kGcmTagSize);
    Result<SecureBytes> opened = Aes256GcmOpen(key, nonce, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_TRUE(std::ranges::equal(*opened, plaintext));
  }
}

TEST(Aes256Gcm, OpenRefusesWrongKeyNonceOrAnyChangedByte) {
  std::mt19937 random(11);
  const Bytes key = RandomInput(random, kAesKeySize);
  const Bytes nonce = RandomInput(random, kGcmNonceSize);
  const Bytes plaintext = ToBytes("{\n  \"name\": \"identity\"\n}");
  const Bytes sealed = Aes256GcmSeal(key, nonce, plaintext).value();
  // Every refusal carries this one message, so a caller cannot tell a wrong key from a wrong nonce
  // or damaged data.
  constexpr std::string_view kFailed = "cipher: message authentication failed";

  // A failed ASSERT returns only from this lambda, so the remaining checks still run.
  auto expect_refused = [&](ByteView k, ByteView n, ByteView s) {
    Result<SecureBytes> opened = Aes256GcmOpen(k, n, s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), kFailed);
  };
  Bytes wrong_key = key;
  wrong_key[31] ^= 1;
  expect_refused(wrong_key, nonce, sealed);
  Bytes wrong_nonce = nonce;
  wrong_nonce[0] ^= 0x80;
  expect_refused(key, wrong_nonce, sealed);
  // The sealed bytes hold ciphertext and tag, so flipping one bit in each position in turn covers
  // both.
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    expect_refused(key, nonce, changed);
  }
  // With the last byte gone, the final 16 bytes are no longer the tag that was written.
  expect_refused(key, nonce, ByteView(sealed).first(sealed.size() - 1));  // cut short
  // 15 bytes cannot hold a tag, so the length has to be checked before one is split off; the
  // outcome is the same error, not a separate one.
  expect_refused(key, nonce, ByteView(sealed).first(kGcmTagSize - 1));    // shorter than a tag
  // An extra byte at the end moves the place where the tag is read, so trailing data is not
  // ignored.
  Bytes longer = sealed;
  longer.push_back(0);
  expect_refused(key, nonce, longer);
}

TEST(Aes256Gcm, WrongSizesAreErrors) {
  const Bytes key(kAesKeySize, 1), nonce(kGcmNonceSize, 2);
  const Bytes sealed = Aes256GcmSeal(key, nonce, ToBytes("data")).value();
  // 16 and 24 bytes are proper AES key sizes, but only 32 is accepted here, so a short key cannot
  // select a smaller AES variant.
  for (size_t size : {0, 16, 24, 31, 33, 64}) {
    SCOPED_TRACE(size);
    const Bytes bad_key(size, 1);
    const std::string message = "aes: invalid key size " + std::to_string(size);
    EXPECT_EQ(Aes256GcmSeal(bad_key, nonce, sealed).error().Message(), message);
    EXPECT_EQ(Aes256GcmOpen(bad_key, nonce, sealed).error().Message(), message);
  }
  // GCM itself is defined for other nonce lengths; this interface takes 12 bytes only and refuses
  // even the longer 13 and 16.
  for (size_t size : {0, 8, 11, 13, 16}) {
    SCOPED_TRACE(size);
    const Bytes bad_nonce(size, 2);
    const std::string message = "cipher: incorrect nonce length given to GCM";
    // The sealed bytes serve as plaintext here; their content does not matter, since the nonce
    // length alone decides the result.
    EXPECT_EQ(Aes256GcmSeal(key, bad_nonce, sealed).error().Message(), message);
    EXPECT_EQ(Aes256GcmOpen(key, bad_nonce, sealed).error().Message(), message);
  }
}

// --- Ed25519 (RFC 8032, section 7.1) -----------------------------------------

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Ed25519KeyPair> pair = Ed25519FromSeed(Unhex(c.seed));
    ASSERT_TRUE(pair.has_value()) << pair.error().Message();
    EXPECT_EQ(Hex(pair->public_key), c.public_key);
    // The private key is 64 bytes, the 32-byte seed followed by the public key, which is why the
    // two hex strings are simply joined.
    EXPECT_EQ(Hex(pair->private_key), std::string(c.seed) + c.public_key);

    // The first vector signs an empty message, the second the single byte 0x72.
    const Bytes message = Unhex(c.message);
    // Signing takes either the full 64-byte key or the seed alone. Ed25519 signatures are
    // deterministic, so both forms must give the vector's exact bytes.
    for (ByteView key : {ByteView(pair->private_key), ByteView(pair->private_key).first(32)}) {
      Result<Bytes> signature = Ed25519Sign(key, message);
      ASSERT_TRUE(signature.has_value()) << signature.error().Message();
      EXPECT_EQ(Hex(*signature), c.signature);
    }
    EXPECT_TRUE(Ed25519Verify(pair->public_key, message, Unhex(c.signature)));
  }
}

TEST(Ed25519, VerifyRefusesTamperedMessageSignatureOrKey) {
  const Ed25519KeyPair pair = Ed25519FromSeed(Bytes(32, 0x42)).value();
  const Bytes message = ToBytes("server enrolment");
  const Bytes signature = Ed25519Sign(pair.private_key, message).value();
  // The untouched signature must verify first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Ed25519Verify(pair.public_key, message, signature));

  Bytes changed_message = message;
  changed_message[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pair.public_key, changed_message, signature));
  Bytes changed_signature = signature;
  // Byte 40 lies in the second half of the signature, the scalar that follows the 32-byte point.
  changed_signature[40] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pair.public_key, message, changed_signature));
  const Ed25519KeyPair other = Ed25519FromSeed(Bytes(32, 0x43)).value();
  EXPECT_FALSE(Ed25519Verify(other.public_key, message, signature));
  // Wrong lengths simply count as a signature that does not verify: the result is false, with no
  // separate error to handle.
  EXPECT_FALSE(Ed25519Verify(ByteView(pair.public_key).first(31), message, signature));
  EXPECT_FALSE(Ed25519Verify(pair.public_key, message, ByteView(signature).first(63)));
}

TEST(Ed25519, WrongSizesAndMismatchedKeysAreErrors) {
  // A seed is exactly 32 bytes; the 64-byte private key form is not accepted in its place.
  for (size_t size : {0, 31, 33, 64}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(Ed25519FromSeed(Bytes(size, 1)).has_value());
  }
  // 32 and 64 are left out because signing accepts those lengths; their neighbours must fail.
  for (size_t size : {0, 31, 33, 63, 65}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(Ed25519Sign(Bytes(size, 1), AsBytes("m")).has_value());
  }
  // The public half of a 64-byte key must belong to its seed.
  Ed25519KeyPair pair = Ed25519FromSeed(Bytes(32, 0x42)).value();
  // Byte 63 is the last of the public half, so the length and the seed stay valid and only the
  // match between the halves is broken.
  pair.private_key[63] ^= 1;
  Result<Bytes> signature = Ed25519Sign(pair.private_key, AsBytes("m"));
  ASSERT_FALSE(signature.has_value());
  EXPECT_THAT(signature.error().Message(), HasSubstr("does not match"));
}

// --- Randomness ---------------------------------------------------------------

TEST(RandomBytes, GivesTheLengthAskedForAndDiffersBetweenCalls) {
  // Length 0 is a valid request and yields an empty value.
  for (size_t length : {0, 1, 12, 32, 5000}) {
    Result<SecureBytes> bytes = RandomBytes(length);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), length);
  }
  // Two independent 32-byte draws are equal with a chance of 1 in 2^256, so equality would mean a
  // constant or repeated source.
  EXPECT_NE(RandomBytes(32).value(), RandomBytes(32).value());
}

// A derivation whose caller has gone stops: a long PBKDF2 at its next check,
// an Argon2id that waits for memory at once; without a scope nothing stops.
TEST(Abandon, LongDerivationsStopWhenTheCallerHasGone) {
  const Bytes salt(16, 7);
  {
    // This check reports the caller as gone from the start, so a derivation stops the first time
    // it asks.
    AbandonScope scope([] { return true; });
    // Four billion iterations, still within 32 bits, would run far too long to finish here, so
    // returning at all shows that the loop asks.
    Result<SecureBytes> key = Pbkdf2HmacSha256(AsBytes("passphrase"), salt, 4000000000U, 32);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), "pbkdf2: abandoned: the client has gone");
    // Short work finishes before its first check.
    EXPECT_TRUE(Pbkdf2HmacSha256(AsBytes("passphrase"), salt, 1000, 32));

    // The lease takes the whole budget, so even a 64 KiB request has to wait, and the wait is
    // where it is abandoned. The lease lasts until the end of this block.
    MemoryGate::Lease all = Argon2MemoryGate().Acquire(Argon2MemoryGate().Budget());
    Result<SecureBytes> waited =
        Argon2id(AsBytes("passphrase"), salt,
                 Argon2Params{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), "argon2id: abandoned: the client has gone");
  }
  // Leaving the block must remove the check, or later derivations on this path would be stopped as
  // well.
  EXPECT_EQ(AbandonCheck(), nullptr);
  std::atomic<int> asked{0};
  {
    // This check only counts how often it is asked and lets the work go on, so the derivation
    // below must succeed.
    AbandonScope outer([&] {
      ++asked;
      return false;
    });
    EXPECT_TRUE(Pbkdf2HmacSha256(AsBytes("passphrase"), salt, 200000, 32));
    // At least three questions in 200000 iterations bound how long a derivation can run on after
    // its caller has gone, while the 1000 iterations above end before the first one.
    EXPECT_GE(asked.load(), 3);
  }
  // With no scope in place the answer is false, so code outside any request runs to its end.
  EXPECT_FALSE(Abandoned());
}

}  // namespace
}  // namespace qor99::crypto
