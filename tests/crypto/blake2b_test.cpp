/*
 * Checks the incremental BLAKE2b hash in two ways: fixed digests at several output sizes, and
 * agreement with OpenSSL at 64 bytes. Each use follows the same order: construct with the digest
 * size, feed the message through Update, then call Final once into a buffer of that size. Messages
 * come from one counting pattern, so a length alone identifies an input.
 */
#include "crypto/blake2b.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "common/encoding.h"

namespace qor99::crypto {
namespace {

// Bytes 0, 1, 2, ... (modulo 256), `count` of them.
Bytes counting(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// Hashes the message in a single Update. The size goes both to the constructor and to the output
// buffer, and the two must agree.
std::string digest(size_t size, ByteView message) {
  Blake2b hash(size);
  hash.Update(message);
  Bytes out(size);
  hash.Final(out);
  return HexEncode(out);
}

TEST(Blake2b, KnownAnswersAtEverySizeAndBlockBoundary) {
  struct Case {
    size_t size;
    size_t message_length;  // of counting(...)
    const char* digest;
  };
  // RFC 7693's example ("abc") is below; these come from Python's hashlib,
  // around the 128-byte block boundary.
  const Case cases[] = {
      {1, 0, "2e"},
      {20, 3, "147420788d27f83264eb55bad410d304540a21d9"},
      {32, 128, "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1"},
      {48, 129,
       "a95db6e5ccd191793ad20179bfd63e8c7aedf0cc1084549f73127e3fccc738b405ac2a93d692e76214320089121"
       "073"
       "e5"},
      {63, 255,
       "59f3360db97b9d55efe8b15f6cb38bbe9cbaa5a6bdd459b59ec6d9b7479ab7f5f9011f5e661d4967b9841044ef6"
       "886"
       "0362c2477b9a43f1d5eea61521ffd97b"},
      {64, 1024,
       "6b490f42e902f61b1ee12d3c85e34152e37c94d07ab9ea577cad6a6eb4690fad38064f53a19c225703a5c52cdc9"
       "a85"
       "add71b339d327e1630ee3432b920240e8a"},
  };
  // Length 128 is exactly one block, 129 spills one byte into a second, 255 is one short of two
  // blocks and 1024 is eight full ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_length);
    EXPECT_EQ(digest(c.size, counting(c.message_length)), c.digest);
  }
  EXPECT_EQ(digest(64, AsBytes("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// OpenSSL's BLAKE2b-512 for every message length up to three blocks, with the
// message fed in two pieces split around the block boundaries.
TEST(Blake2b, MatchesOpenSSLAt64BytesForAnyLengthAndSplit) {
  // The fetch returns a reference that this test owns and gives back with EVP_MD_free at the end.
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  ASSERT_NE(md, nullptr);
  const Bytes message = counting(3 * kBlake2bBlockSize + 1);
  for (size_t length = 0; length <= message.size(); ++length) {
    uint8_t expected[64];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(message.data(), length, expected, &size, md, nullptr), 1);
    // BLAKE2b marks its last block, so a full buffer may be compressed only once more input is
    // known to follow. Splits at 127, 128 and 129 leave the buffer just short of full, full, and
    // just past full when the second Update arrives; splits at 0 and at length make one of the
    // pieces empty.
    for (size_t split :
         {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, length / 2, length}) {
      // Without this, length - split would wrap around to a huge size_t.
      if (split > length) continue;
      Blake2b hash(64);
      hash.Update(ByteView(message).first(split));
      hash.Update(ByteView(message).subspan(split, length - split));
      uint8_t out[64];
      hash.Final(out);
      ASSERT_EQ(HexEncode(out), HexEncode(expected)) << "length " << length << " split " << split;
    }
  }
  EVP_MD_free(md);
}

}  // namespace
}  // namespace qor99::crypto
