#include "cli/identity_flag.h"

#include <gtest/gtest.h>

namespace qor99::cli {
namespace {

TEST(IdentityFlag, AcceptedValues) {
  struct Case {
    const char* text;
    const char* type;
    int64_t value;
    const char* shown;
  } cases[] = {
      {"user 1", "user", 1, "user 001"},
      {"user 999", "user", 999, "user 999"},
      {" user  7 ", "user", 7, "user 007"},
      {"user\t012", "user", 12, "user 012"},
      {"user +5", "user", 5, "user 005"},
      {"device 1000", "device", 1000, "device 0001000"},
      {"device 9999999", "device", 9999999, "device 9999999"},
      {"device\xC2\xA0"
       "5000",
       "device", 5000, "device 0005000"},  // no-break space
  };
  for (const Case& c : cases) {
    IdentityFlag flag;
    Result<> set = flag.Set(c.text);
    ASSERT_TRUE(set) << c.text << ": " << set.error().Message();
    EXPECT_EQ(flag.type, c.type) << c.text;
    EXPECT_EQ(flag.value, c.value) << c.text;
    EXPECT_EQ(flag.String(), c.shown) << c.text;
  }
}

TEST(IdentityFlag, Rejections) {
  const char* format = "identity must be in format: user <1-999> or device <1000-9999999>";
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"user 0", "user identity must be between 1 and 999"},
      {"user 1000", "user identity must be between 1 and 999"},
      {"user -3", "user identity must be between 1 and 999"},
      {"device 999", "device identity must be between 1000 and 9999999"},
      {"device 10000000", "device identity must be between 1000 and 9999999"},
      {"admin 5", "identity type must be 'user' or 'device'"},
      {"User 5", "identity type must be 'user' or 'device'"},
      {"user five", "invalid identity value: five"},
      {"robot x", "invalid identity value: x"},  // the number is checked before the type
      {"user 0x10", "invalid identity value: 0x10"},
      {"user 99999999999999999999", "invalid identity value: 99999999999999999999"},
      {"user", format},
      {"", format},
      {"user 1 2", format},
  };
  for (const Case& c : cases) {
    IdentityFlag flag;
    Result<> set = flag.Set(c.text);
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error().Message(), c.error) << c.text;
    EXPECT_EQ(flag.type, "") << c.text;
    EXPECT_EQ(flag.value, 0) << c.text;
  }
}

TEST(IdentityFlag, UnsetShowsAsDeviceZero) { EXPECT_EQ(IdentityFlag{}.String(), "device 0000000"); }

}  // namespace
}  // namespace qor99::cli
