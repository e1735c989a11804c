#include "terminal/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "terminal/capture.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

using qor99::testing::CapturedStdout;
using qor99::testing::StdinFrom;

TEST(ReadLine, TrimsAndNormalizes) {
  struct Case {
    std::string input, line;
  } cases[] = {
      {"  abc  \n", "abc"},
      {"\t abc def \r\n", "abc def"},
      {"no final line feed", "no final line feed"},
      {"\xEF\xAC\x81le caf\xC3\xA9\n", "file cafe\xCC\x81"},  // ﬁ ligature, é precomposed
      {"\xE3\x80\x80wide\xC2\xA0\n", "wide"},                 // ideographic and no-break space
      {"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    StdinFrom in(c.input);
    EXPECT_EQ(ReadLine().View(), c.line) << c.input;
  }
}

TEST(ReadLine, LeavesTypedAheadInputUnread) {
  StdinFrom in("first line\nsecond line\n");
  EXPECT_EQ(ReadLine().View(), "first line");
  char rest[64] = {};
  ssize_t n = ::read(STDIN_FILENO, rest, sizeof rest);
  EXPECT_EQ(std::string(rest, n > 0 ? n : 0), "second line\n");
}

TEST(ReadLine, SuccessiveCallsReadSuccessiveLines) {
  StdinFrom in("one\n  two  \nthree");
  EXPECT_EQ(ReadLine().View(), "one");
  EXPECT_EQ(ReadLine().View(), "two");
  EXPECT_EQ(ReadLine().View(), "three");
  EXPECT_EQ(ReadLine().View(), "");
}

TEST(ReadHiddenLine, FailsWithoutATerminalAndReadsNothing) {
  StdinFrom in("kept for the next read\n");
  Result<SecureString> hidden = ReadHiddenLine();
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().Is(std::errc::inappropriate_io_control_operation))
      << hidden.error().Message();
  EXPECT_EQ(ReadLine().View(), "kept for the next read");
}

TEST(ReadPassword, FromAPipeFallsBackToAVisibleRead) {
  InitWith(false, nullptr);
  StdinFrom in("  s\xC3\xA9 cret\xEF\xAC\x81  \nnext\n");
  CapturedStdout out;
  SecureString secret = ReadPassword();
  std::string written = out.Take();
  EXPECT_EQ(secret.View(), "se\xCC\x81 cretfi");
  EXPECT_EQ(written, "\n");
  EXPECT_EQ(ReadLine().View(), "next");
}

}  // namespace
}  // namespace qor99::terminal
