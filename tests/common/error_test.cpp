#include "common/error.h"

#include <gtest/gtest.h>

namespace qor99 {
namespace {

Result<int> Inner() { return std::unexpected(Error::FromErrno(ENOENT)); }

Result<int> Outer() {
  Result<int> inner = Inner();
  if (!inner) return Wrap("salt derivation failed", inner.error());
  return *inner;
}

TEST(Error, WrapKeepsCauseTextAndCode) {
  Result<int> result = Outer();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "salt derivation failed: No such file or directory");
  EXPECT_TRUE(result.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Error("plain").Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace qor99
