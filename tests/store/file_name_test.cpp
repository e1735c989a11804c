#include "store/file_name.h"

#include <gtest/gtest.h>

namespace qor99::store {
namespace {

using namespace std::string_literals;

engine::Identity Named(std::string type, int64_t index, std::string user_identity,
                       std::string server_id = "") {
  engine::Identity identity;
  identity.type = std::move(type);
  identity.index = index;
  identity.device_id = index >= 1000 ? index : 0;
  identity.user_identity = std::move(user_identity);
  identity.server_id = std::move(server_id);
  return identity;
}

TEST(IdentityFileName, FollowsTheIdentityType) {
  struct Case {
    engine::Identity identity;
    std::string name;
  } cases[] = {
      {Named("user", 7, "First.Last:w1-w2.kavo"), "user_First_Last_w1-w2_kavo_7.enc.json"},
      // A device has no user identity; only its index (the device ID) shows.
      {Named("device", 1000, ""), "user__1000.enc.json"},
      {Named("server", 1000, "x.y:z.kavo", "s1"), "server_s1.enc.json"},
      // Anything that is not a server is named like a user.
      {Named("", -3, "a:b.c"), "user_a_b_c_-3.enc.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(IdentityFileName(c.identity), c.name);
}

TEST(IdentityFileName, KeepsWhatWouldMakeTheNameUnsafe) {
  // The name is checked afterwards, so nothing may be lost in building it.
  EXPECT_EQ(IdentityFileName(Named("server", 1000, "", "a/b")), "server_a/b.enc.json");
  EXPECT_EQ(IdentityFileName(Named("server", 1000, "", "x\0y"s)), "server_x\0y.enc.json"s);
  // Dots become "_", but a slash stays a slash.
  EXPECT_EQ(IdentityFileName(Named("user", 1, "../x")), "user___/x_1.enc.json");
}

TEST(IsPlainFileName, RefusesSlashesDotDotAndNul) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"server_s1.enc.json", true},
      {"user_First_Last_w1-w2_kavo_7.enc.json", true},
      {".hidden.enc.json", true},
      {"../x.enc.json", false},
      {"a/b.enc.json", false},
      {"/etc/passwd", false},
      {"..", false},
      {"server_a..b.enc.json", false},
      {"x\0.enc.json"s, false},
      {"", false},
      {".", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace qor99::store
