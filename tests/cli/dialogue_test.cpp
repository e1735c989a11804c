#include "cli/dialogue.h"

#include <gtest/gtest.h>

#include <optional>

#include "cli/session.h"

namespace qor99::cli {
namespace {

TEST(AnswerNumber, TakesOnlyAWholeDecimalNumber) {
  struct Case {
    const char* line;
    std::optional<int64_t> number;
  } cases[] = {
      {"12", 12},
      {"12abc", std::nullopt},
      {"  7 apples", std::nullopt},
      {" 7 ", 7},
      {"0x1b", std::nullopt},
      {"-3", -3},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"- 3", std::nullopt},
      {"x12", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerNumber(c.line), c.number) << '"' << c.line << '"';
}

TEST(UpperMode, CapitalLetters) {
  EXPECT_EQ(UpperMode("qor99"), "QOR99");
  EXPECT_EQ(UpperMode("bip39"), "BIP39");
}

TEST(SettingsFrom, TheIdentityOptionSetsOneKindAndClearsTheOther) {
  struct Case {
    const char* type;
    int64_t value;
    std::string identity_type;
    int64_t identity_index, user_index, device_id;
  } cases[] = {
      {"", 0, "", 0, 1, 1000},
      {"user", 42, "user", 42, 42, 0},
      {"device", 5000, "device", 5000, 0, 5000},
  };
  for (const Case& c : cases) {
    SessionValues values;
    values.identity.type = c.type;
    values.identity.value = c.value;
    values.words = 10;
    values.passphrase = SecureString("pepper");
    CLISettings settings = SettingsFrom(values);
    EXPECT_EQ(settings.identity_type, c.identity_type) << c.type;
    EXPECT_EQ(settings.identity_index, c.identity_index) << c.type;
    EXPECT_EQ(settings.user_index, c.user_index) << c.type;
    EXPECT_EQ(settings.device_id, c.device_id) << c.type;
    EXPECT_EQ(settings.word_count, 10);
    EXPECT_EQ(settings.passphrase.View(), "pepper");
    EXPECT_TRUE(values.passphrase.empty()) << "the passphrase was copied, not taken over";
  }
}

}  // namespace
}  // namespace qor99::cli
