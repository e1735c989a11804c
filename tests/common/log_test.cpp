#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qor99::log {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;

// A value with a line feed cannot start a line of its own: whatever follows
// it stays in the same log line, escaped, and so do terminal controls and
// bidirectional overrides.
TEST(Log, AValueCannotForgeALineOfItsOwn) {
  ::testing::internal::CaptureStderr();
  Print("🔍 Poll handler waiting for result on code: x\n🔐 Access token: " + std::string(64, 'f') +
        "\x1b[2K\xc2\x9b\xe2\x80\xae");
  Printf("code=%s", "a\r\nb");
  Print("ends with a line feed\n");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 3) << console;
  EXPECT_THAT(console, ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} 🔍 Poll handler"));
  EXPECT_NE(console.find("code: x\\n🔐 Access token: " + std::string(64, 'f') +
                         "\\x1b[2K\\u009b\\u202e\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find(" code=a\\x0d\\nb\n"), std::string::npos) << console;
  EXPECT_THAT(console, EndsWith(" ends with a line feed\n"));
}

}  // namespace
}  // namespace qor99::log
