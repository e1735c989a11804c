// The known-answer vectors once on each code path of Argon2id, which most
// derivations run: every path must give every user the same words. Tens of
// seconds in all, so this runs in the Release build only (label e2e); the
// unit test Vectors.EveryDerivationIsUnchanged checks the fastest path.
#include <gtest/gtest.h>

#include <string>

#include "crypto/argon2.h"
#include "engine/vectors.h"

namespace qor99::engine {
namespace {

using crypto::Argon2Implementation;

class VectorsOnPath : public ::testing::TestWithParam<Argon2Implementation> {
 protected:
  void SetUp() override {
    if (!crypto::Argon2ImplementationSupported(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the "
                   << crypto::Argon2ImplementationName(GetParam()) << " path";
    }
    saved_ = crypto::CurrentArgon2Implementation();
    ASSERT_TRUE(crypto::SetArgon2Implementation(GetParam()).has_value());
  }
  void TearDown() override { (void)crypto::SetArgon2Implementation(saved_); }  // was supported

 private:
  Argon2Implementation saved_ = Argon2Implementation::kPortable;
};

TEST_P(VectorsOnPath, EveryDerivationIsUnchanged) { ExpectEveryVectorUnchanged(); }

INSTANTIATE_TEST_SUITE_P(Argon2, VectorsOnPath, ::testing::ValuesIn(crypto::kArgon2Implementations),
                         [](const ::testing::TestParamInfo<Argon2Implementation>& info) {
                           std::string name(crypto::Argon2ImplementationName(info.param));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace qor99::engine
