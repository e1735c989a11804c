// Argon2id at the derivations' own sizes (64 and 256 MiB) on each code path,
// byte for byte against libargon2. Seconds per case even optimised, so this
// runs in the Release build only (label e2e), never in the sanitizer builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "crypto/argon2.h"
#include "support/argon2_reference.h"

namespace qor99::crypto {
namespace {

std::string text(const Result<SecureBytes>& out) {
  return out ? HexEncode(*out) : "error: " + out.error().Message();
}

std::string text(const Result<Bytes>& out) {
  return out ? HexEncode(*out) : "error: " + out.error().Message();
}

struct Case {
  const char* what;
  Argon2Params params;
};

const Case kCases[] = {
    {"identity files and direct items",
     {.time_cost = 1, .memory_kib = 65536, .lanes = 4, .length = 64}},
    {"pepper", {.time_cost = 4, .memory_kib = 65536, .lanes = 4, .length = 32}},
    {"context path", {.time_cost = 8, .memory_kib = 262144, .lanes = 4, .length = 64}},
    {"one lane", {.time_cost = 1, .memory_kib = 262144, .lanes = 1, .length = 64}},
    {"eight lanes", {.time_cost = 2, .memory_kib = 65536, .lanes = 8, .length = 48}},
};

// The same inputs for every case: each kind, none empty.
Argon2Inputs inputs() {
  static constexpr uint8_t kSecret[32] = {0x5a, 0x5b, 0x5c, 0x5d};
  return {.password = AsBytes("correct horse battery staple"),
          .salt = AsBytes("a salt of some length"),
          .secret = kSecret,
          .associated_data = AsBytes("associated")};
}

// libargon2's output for each case, computed once for all paths.
const std::vector<std::string>& referenceOutputs() {
  static const std::vector<std::string> kOutputs = [] {
    std::vector<std::string> made;
    for (const Case& c : kCases) {
      made.push_back(text(test_support::ReferenceArgon2id(inputs(), c.params)));
    }
    return made;
  }();
  return kOutputs;
}

class Argon2LargeOnPath : public ::testing::TestWithParam<Argon2Implementation> {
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

TEST_P(Argon2LargeOnPath, EqualsTheReferenceLibraryByteForByte) {
  const std::vector<std::string>& expected = referenceOutputs();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].what);
    ASSERT_EQ(expected[i].rfind("error", 0), std::string::npos) << expected[i];
    EXPECT_EQ(text(Argon2id(inputs(), kCases[i].params)), expected[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Argon2LargeOnPath, ::testing::ValuesIn(kArgon2Implementations),
                         [](const ::testing::TestParamInfo<Argon2Implementation>& info) {
                           std::string name(Argon2ImplementationName(info.param));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace qor99::crypto
