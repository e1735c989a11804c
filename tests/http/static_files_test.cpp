/*
 * Checks which Range header values select a single span of bytes from a file, and which content
 * type a file name gets.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qor99::http {
namespace {

TEST(StaticFiles, OnlyOneSatisfiableRangeIsHonoured) {
  struct Case {
    std::string header;
    std::optional<ByteRange> range;  // of a 100-byte file
  };
  // Both ends are inclusive, so the last 10 of 100 bytes are 90 to 99. An end past the file is cut
  // to 99 and an oversized suffix takes the whole file, but a start at 100 selects nothing.
  const std::vector<Case> cases = {
      {"bytes=0-0", ByteRange{0, 0}},
      {"bytes=0-99", ByteRange{0, 99}},
      {"bytes=10-", ByteRange{10, 99}},
      {"bytes=-10", ByteRange{90, 99}},
      {"bytes=-1000", ByteRange{0, 99}},
      {"bytes=50-5000", ByteRange{50, 99}},
      {"  Bytes=5-6 ", ByteRange{5, 6}},
      {"bytes=0-0,2-3", std::nullopt},
      {"bytes=0-0,0-0,0-0", std::nullopt},
      {"bytes=100-", std::nullopt},
      {"bytes=100-200", std::nullopt},
      {"bytes=5-4", std::nullopt},
      {"bytes=-0", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=a-b", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes=99999999999999999999999-", std::nullopt},
      {"items=0-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SingleRange(c.header, 100), c.range) << c.header;
  // An empty file has no byte 0, so even the smallest range cannot be met.
  EXPECT_EQ(SingleRange("bytes=0-0", 0), std::nullopt);
}

TEST(StaticFiles, ContentTypesFollowTheNameEnding) {
  EXPECT_STREQ(ContentTypeFor("qor.css"), "text/css");
  EXPECT_STREQ(ContentTypeFor("qor.js"), "application/javascript");
  EXPECT_STREQ(ContentTypeFor("console/page.js"), "application/javascript");
  EXPECT_STREQ(ContentTypeFor("a.png"), "image/png");
  EXPECT_STREQ(ContentTypeFor("a.jpeg"), "image/jpeg");
  EXPECT_STREQ(ContentTypeFor("a.svg"), "image/svg+xml");
  // The ending is compared with its case, so this one is unknown and falls back to plain text.
  EXPECT_STREQ(ContentTypeFor("UPPER.CSS"), "text/plain");
}

}  // namespace
}  // namespace qor99::http
