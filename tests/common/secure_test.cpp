#include "common/secure.h"

#include <gtest/gtest.h>

namespace qor99 {
namespace {

TEST(Secure, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  EXPECT_FALSE(ConstantTimeEquals("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEquals("token", "toke"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(Secure, WipeClearsContents) {
  SecureString text("a secret that is longer than the inline buffer");
  text.Wipe();
  EXPECT_TRUE(text.empty());
  for (size_t i = 0; i < text.capacity(); ++i) EXPECT_EQ(text.data()[i], '\0');

  SecureBytes bytes(std::string_view("key material"));
  const uint8_t* data = bytes.data();
  size_t size = bytes.size();
  bytes.Wipe();
  EXPECT_TRUE(bytes.empty());
  for (size_t i = 0; i < size; ++i) EXPECT_EQ(data[i], 0);
}

TEST(Secure, WipeOverwritesTheWholeStorage) {
  SecureString secret("a master secret long enough to live on the heap");
  const char* storage = secret.data();
  size_t capacity = secret.capacity();
  secret.Wipe();
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), storage);  // the buffer is kept, so it can be inspected
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], '\0') << i;
}

TEST(Secure, MovedFromStringIsWiped) {
  SecureString short_secret("short");
  SecureString moved(std::move(short_secret));
  EXPECT_EQ(moved.View(), "short");
  EXPECT_TRUE(short_secret.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(std::string_view(short_secret.data(), 5), std::string_view("\0\0\0\0\0", 5));
}

}  // namespace
}  // namespace qor99
