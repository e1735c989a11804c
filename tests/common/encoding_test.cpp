#include "common/encoding.h"

#include <gtest/gtest.h>

namespace qor99 {
namespace {

TEST(Encoding, HexRoundTripAndErrors) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), (Bytes{0x00, 0xAB, 0xFF}));
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("0g").error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("").value(), Bytes{});
}

// The secure forms give the same texts, bytes and errors as the plain ones.
TEST(Encoding, SecureHexMatchesPlainHex) {
  const Bytes bytes = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF};
  EXPECT_EQ(SecureHexEncode(bytes).View(), HexEncode(bytes));
  EXPECT_TRUE(SecureHexEncode({}).empty());
  for (std::string_view text : {"", "00017f80abff", "00017F80ABFF", "0g", "abc", "zz00", "a"}) {
    Result<Bytes> plain = HexDecode(text);
    Result<SecureBytes> secure = SecureHexDecode(text);
    ASSERT_EQ(plain.has_value(), secure.has_value()) << text;
    if (plain) {
      EXPECT_EQ(AsText(*plain), secure->View()) << text;
    } else {
      EXPECT_EQ(plain.error().Message(), secure.error().Message()) << text;
    }
  }
}

TEST(Encoding, Base64RoundTripAndErrors) {
  struct Case {
    std::string_view raw, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.raw)), c.encoded);
    Result<Bytes> decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(AsText(*decoded), c.raw);
  }
  EXPECT_EQ(Base64Encode(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_FALSE(Base64Decode("Zg"));
  EXPECT_FALSE(Base64Decode("Zg=a"));
  EXPECT_FALSE(Base64Decode("Z-=="));
  EXPECT_EQ(Base64Decode("Zm9v!").error().Message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace qor99
