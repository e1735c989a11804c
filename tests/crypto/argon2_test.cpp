// Argon2id on each code path against RFC 9106's test vector and, byte for
// byte, against libargon2. Parameter sets stay at a few MiB here (these tests
// also run unoptimised under the sanitizers); the derivations' own sizes, 64
// and 256 MiB, are compared in argon2_large_test.cpp.
#include "crypto/argon2.h"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"
#include "support/argon2_reference.h"

namespace qor99::crypto {
namespace {

std::string text(const Result<SecureBytes>& out) {
  return out ? HexEncode(*out) : "error: " + out.error().Message();
}

std::string text(const Result<Bytes>& out) {
  return out ? HexEncode(*out) : "error: " + out.error().Message();
}

// `count` bytes that differ from those of another `seed`.
Bytes pattern(size_t count, uint8_t seed) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + 31 * i + (i >> 8));
  return bytes;
}

// Runs a test on one code path, skipped where the processor lacks it, and
// restores the path chosen before.
class Argon2Path : public ::testing::TestWithParam<Argon2Implementation> {
 protected:
  void SetUp() override {
    if (!Argon2ImplementationSupported(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << Argon2ImplementationName(GetParam())
                   << " path";
    }
    saved_ = CurrentArgon2Implementation();
    ASSERT_TRUE(SetArgon2Implementation(GetParam()).has_value());
  }
  void TearDown() override { (void)SetArgon2Implementation(saved_); }  // was supported

 private:
  Argon2Implementation saved_ = Argon2Implementation::kPortable;
};

// "portable", "AVX2", "AVX512F": the path's name as a test name.
std::string pathName(const ::testing::TestParamInfo<Argon2Implementation>& info) {
  std::string name(Argon2ImplementationName(info.param));
  std::erase(name, '-');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Paths, Argon2Path, ::testing::ValuesIn(kArgon2Implementations), pathName);

TEST_P(Argon2Path, GivesTheRfc9106TestVector) {
  const Bytes password(32, 0x01);
  const Bytes salt(16, 0x02);
  const Bytes secret(8, 0x03);
  const Bytes associated_data(12, 0x04);
  Result<SecureBytes> tag = Argon2id(
      {.password = password, .salt = salt, .secret = secret, .associated_data = associated_data},
      {.time_cost = 3, .memory_kib = 32, .lanes = 4, .length = 32});
  EXPECT_EQ(text(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST_P(Argon2Path, EqualsTheReferenceLibraryByteForByte) {
  struct Case {
    Argon2Params params;
    size_t password, salt, secret, associated_data;  // lengths
  };
  const Case cases[] = {
      // The least memory, one lane, an empty password.
      {{.time_cost = 1, .memory_kib = 8, .lanes = 1, .length = 32}, 0, 8, 0, 0},
      // The shortest tag; two lanes.
      {{.time_cost = 2, .memory_kib = 16, .lanes = 2, .length = 4}, 1, 8, 0, 0},
      // Eight lanes of the least memory each; a secret and associated data.
      {{.time_cost = 1, .memory_kib = 64, .lanes = 8, .length = 64}, 32, 16, 8, 12},
      // Memory that is not a multiple of four lanes' blocks (100 becomes 96);
      // a tag just over one BLAKE2b digest.
      {{.time_cost = 4, .memory_kib = 100, .lanes = 3, .length = 65}, 129, 128, 64, 0},
      // Two address blocks per segment in one lane; a 1 KiB tag.
      {{.time_cost = 1, .memory_kib = 1024, .lanes = 1, .length = 1024}, 300, 8, 0, 200},
      // A segment of 150 blocks, not a multiple of the 128 addresses per block.
      {{.time_cost = 3, .memory_kib = 600, .lanes = 1, .length = 97}, 16, 9, 1, 1},
      // Eight passes.
      {{.time_cost = 8, .memory_kib = 256, .lanes = 2, .length = 96}, 8, 16, 0, 5},
      // A few MiB over many lanes.
      {{.time_cost = 2, .memory_kib = 2048, .lanes = 4, .length = 64}, 28, 16, 32, 32},
      {{.time_cost = 1, .memory_kib = 4000, .lanes = 5, .length = 33}, 64, 64, 3, 7},
      {{.time_cost = 5, .memory_kib = 1536, .lanes = 6, .length = 128}, 255, 12, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes password = pattern(c.password, 1);
    const Bytes salt = pattern(c.salt, 2);
    const Bytes secret = pattern(c.secret, 3);
    const Bytes associated_data = pattern(c.associated_data, 4);
    const Argon2Inputs inputs{
        .password = password, .salt = salt, .secret = secret, .associated_data = associated_data};
    SCOPED_TRACE(::testing::Message() << "t=" << c.params.time_cost << " m=" << c.params.memory_kib
                                      << " p=" << c.params.lanes << " T=" << c.params.length);
    const std::string expected = text(test_support::ReferenceArgon2id(inputs, c.params));
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
    EXPECT_EQ(text(Argon2id(inputs, c.params)), expected);
  }
}

TEST(Argon2id, RejectsWhatTheReferenceLibraryRejectsWithItsWords) {
  const Bytes salt(8, 's');
  const Bytes short_salt(7, 's');
  struct Case {
    const Bytes* salt;
    Argon2Params params;
  };
  const Case cases[] = {
      {&salt, {.time_cost = 1, .memory_kib = 8, .lanes = 1, .length = 3}},
      {&salt, {.time_cost = 1, .memory_kib = 8, .lanes = 1, .length = 0}},
      {&short_salt, {.time_cost = 1, .memory_kib = 8, .lanes = 1, .length = 32}},
      {&salt, {.time_cost = 1, .memory_kib = 7, .lanes = 1, .length = 32}},
      {&salt, {.time_cost = 1, .memory_kib = 31, .lanes = 4, .length = 32}},
      {&salt, {.time_cost = 0, .memory_kib = 8, .lanes = 1, .length = 32}},
      {&salt, {.time_cost = 1, .memory_kib = 8, .lanes = 0, .length = 32}},
      {&salt, {.time_cost = 1, .memory_kib = 0xffffffff, .lanes = 0x1000000, .length = 32}},
      // The first of several problems is the one reported.
      {&short_salt, {.time_cost = 0, .memory_kib = 4, .lanes = 0, .length = 2}},
  };
  for (const Case& c : cases) {
    const Argon2Inputs inputs{.password = AsBytes("password"), .salt = *c.salt};
    const std::string expected = text(test_support::ReferenceArgon2id(inputs, c.params));
    SCOPED_TRACE(expected);
    ASSERT_EQ(expected.rfind("error: argon2id: ", 0), 0u);
    EXPECT_EQ(text(Argon2id(inputs, c.params)), expected);
  }
  EXPECT_EQ(Argon2MemoryGate().InUse(), 0u);
}

TEST(Argon2id, TheFastestSupportedPathIsChosenAndOthersAreRefused) {
  const Argon2Implementation chosen = CurrentArgon2Implementation();
  EXPECT_TRUE(Argon2ImplementationSupported(chosen));
  EXPECT_TRUE(Argon2ImplementationSupported(Argon2Implementation::kPortable));
  for (Argon2Implementation faster : kArgon2Implementations) {
    if (faster > chosen) {
      EXPECT_FALSE(Argon2ImplementationSupported(faster));
    }
  }
  for (Argon2Implementation path : kArgon2Implementations) {
    SCOPED_TRACE(Argon2ImplementationName(path));
    Result<void> set = SetArgon2Implementation(path);
    if (Argon2ImplementationSupported(path)) {
      EXPECT_TRUE(set.has_value());
      EXPECT_EQ(CurrentArgon2Implementation(), path);
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().Message(), "argon2id: this processor cannot run the " +
                                           std::string(Argon2ImplementationName(path)) + " path");
    }
  }
  ASSERT_TRUE(SetArgon2Implementation(chosen).has_value());
}

}  // namespace
}  // namespace qor99::crypto
