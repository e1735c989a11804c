// The batched display on a pseudo-terminal, driven like a user would: the
// time-out of a batch, Enter per batch, Ctrl+C in the middle of it, and a
// mnemonic whose whole grid is taller than the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "terminal/child_process.h"

namespace qor99::testing {
namespace {

const std::string kProbe = QOR99_DISPLAY_PROBE;
const std::vector<std::string> kNine = {"legal",   "winner", "thank",  "year", "wave",
                                        "sausage", "worth",  "useful", "legal"};

std::vector<std::string> ProbeArgs(const char* idle_seconds, const char* mode,
                                   const std::vector<std::string>& words) {
  std::vector<std::string> args = {idle_seconds, mode};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

struct Terminal {
  const char* name;
  std::string term;
  bool colour;
  friend void PrintTo(const Terminal& t, std::ostream* os) { *os << t.name; }
};

class DisplayTimeOut : public ::testing::TestWithParam<Terminal> {};

TEST_P(DisplayTimeOut, FirstOfThreeBatchesUnconfirmedEndsTheDisplay) {
  const Terminal& terminal = GetParam();
  // The shortest limit, one real second (the countdown's steps are tested
  // in-process on a clock that the test moves).
  PtySession probe(kProbe, ProbeArgs("1", "qor99", kNine),
                   {"TERM=" + terminal.term, "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.WaitForOutput("display returned"));
  EXPECT_EQ(probe.Wait(), 0);
  std::string output = probe.Output();

  // The countdown showed its one second, then the display ended.
  const std::string one = "\r   \033[38;5;226m⏱  Auto-exit in 1 seconds if idle...\033[0m    ";
  size_t first = output.find(one);
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find("Auto-exit in", first + one.size()), std::string::npos) << output;
  std::string ending = "\r" + std::string(140, ' ') + "\r\n\n⏱  Auto-exit for security\n";
  if (terminal.colour) {
    ending +=
        "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen cleared - "
        "memory zeroed\n\033[0m";
  } else {
    ending += std::string(50, '\n') + "✅ Screen cleared - memory zeroed\n";
  }
  EXPECT_EQ(output.substr(first + one.size()), ending + "display returned\n");

  EXPECT_NE(output.find("Batch 1/3"), std::string::npos) << output;
  EXPECT_EQ(output.find("Batch 2/3"), std::string::npos) << output;
  for (const char* later : {"year", "wave", "sausage", "worth", "useful"})
    EXPECT_EQ(output.find(later), std::string::npos) << later;
  // The mode tag and the countdown keep their colours on any terminal; the
  // screen sequences appear only where the terminal allows them.
  EXPECT_NE(output.find("\033[38;5;51m[QOR-99]\033[0m - Batch 1/3"), std::string::npos);
  EXPECT_EQ(output.find("\033[?") != std::string::npos, terminal.colour) << output;
  EXPECT_EQ(output.find("\033[2J") != std::string::npos, terminal.colour) << output;
}

INSTANTIATE_TEST_SUITE_P(Terminals, DisplayTimeOut,
                         ::testing::Values(Terminal{"Colour", "xterm-256color", true},
                                           Terminal{"Dumb", "dumb", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Display, EnterOnEachBatchAndNoCountdownLineOutlivesItsBatch) {
  PtySession probe(kProbe, ProbeArgs("18", "bip39", {"legal", "winner", "thank", "year"}),
                   {"TERM=xterm-256color", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.WaitForOutput("Auto-exit in 18 seconds if idle"));
  probe.Type("\n");
  ASSERT_TRUE(probe.WaitForOutput("Auto-exit in 18 seconds... (Enter to exit now)"));
  probe.Type("\n");
  ASSERT_TRUE(probe.WaitForOutput("display returned"));
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_TRUE(probe.EchoOn());
  std::string output = probe.Output();
  EXPECT_NE(output.find("\033[38;5;208m[BIP-39]\033[0m - Batch 2/2"), std::string::npos);
  // After each erased countdown line comes the next screen or the clean-up.
  const std::string erase = "\r" + std::string(140, ' ') + "\r\n";
  size_t first = output.find(erase);
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.substr(first + erase.size(), 14), "\033[?25l\033[2J\033[H\n");
  size_t second = output.find(erase, first + erase.size());
  ASSERT_NE(second, std::string::npos) << output;
  EXPECT_EQ(output.substr(second + erase.size(), 14), "\033[?25l\033[?1049l");
  EXPECT_EQ(output.find("Auto-exit for security"), std::string::npos);
}

TEST(Display, CtrlCLeavesTheAlternateScreenAndRestoresTheTerminal) {
  PtySession probe(kProbe, ProbeArgs("18", "qor99", kNine),
                   {"TERM=xterm-256color", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.WaitForOutput("Auto-exit in 18 seconds if idle"));
  probe.Type("\x03");
  EXPECT_EQ(probe.Wait(), 1);
  EXPECT_TRUE(probe.EchoOn());
  std::string output = probe.Output();
  EXPECT_NE(output.find("\r\033[K\033[38;5;196m^C\n\033[0m\033[?1049l\033[?25h"), std::string::npos)
      << output;
  EXPECT_TRUE(output.ends_with("⚠️  Terminal restored\n\033[0m")) << output;
  EXPECT_EQ(output.find("display returned"), std::string::npos);
}

// Waits until `text` appears in the output at or after `cursor`, and moves the
// cursor past it.
bool WaitAfter(PtySession& probe, size_t& cursor, const std::string& text) {
  return test_support::Eventually(
      [&] {
        size_t at = probe.Output().find(text, cursor);
        if (at == std::string::npos) return false;
        cursor = at + text.size();
        return true;
      },
      std::chrono::seconds(30));
}

// Columns a line of plain text takes: one per character, two for the
// pictograms outside the Basic Multilingual Plane (a generous estimate).
size_t Columns(std::string_view line) {
  size_t columns = 0;
  for (unsigned char c : line) {
    if ((c & 0xC0) != 0x80) ++columns;
    if (c >= 0xF0) ++columns;
  }
  return columns;
}

class TallMnemonic : public ::testing::TestWithParam<unsigned short> {};

// 99 words make a grid of 33 rows, taller than the terminal: every batch's
// screen must still fit it, from the header down to the countdown line.
TEST_P(TallMnemonic, EveryBatchIsShownInsideTheScreen) {
  const unsigned short rows = GetParam();
  std::vector<std::string> words;
  for (int i = 1; i <= 99; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "w%02d", i);
    words.push_back(word);
  }
  PtySession probe(kProbe, ProbeArgs("18", "qor99", words),
                   {"TERM=xterm-256color", "PATH=/usr/bin:/bin"}, {rows, 80});
  ASSERT_TRUE(probe.started());
  size_t cursor = 0;
  for (int batch = 1; batch <= 33; ++batch) {
    ASSERT_TRUE(WaitAfter(probe, cursor, "- Batch " + std::to_string(batch) + "/33"))
        << probe.Output();
    ASSERT_TRUE(WaitAfter(probe, cursor, "⏱  Auto-exit in 18 seconds")) << probe.Output();
    probe.Type("\n");
  }
  ASSERT_TRUE(probe.WaitForOutput("display returned", std::chrono::seconds(30)));
  EXPECT_EQ(probe.Wait(), 0);
  const std::string output = probe.Output();

  const std::string clear = "\033[2J\033[H";
  const std::string erase = "\r" + std::string(140, ' ');
  const std::regex escape("\033\\[[0-9;?]*[A-Za-z]");
  for (size_t batch = 1; batch <= 33; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    // The batch's screen: from the clearing before its header to the erasing
    // of its countdown line.
    size_t header = output.find("- Batch " + std::to_string(batch) + "/33");
    ASSERT_NE(header, std::string::npos);
    size_t start = output.rfind(clear, header);
    size_t end = output.find(erase, header);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string screen = std::regex_replace(
        output.substr(start + clear.size(), end - start - clear.size()), escape, "");
    // The terminal's echo of the Enter that ended the batch is not part of it.
    if (screen.ends_with('\n')) screen.pop_back();
    std::vector<std::string_view> lines;
    for (size_t from = 0;;) {
      size_t feed = screen.find('\n', from);
      lines.push_back(std::string_view(screen).substr(from, feed - from));
      if (feed == std::string::npos) break;
      from = feed + 1;
    }
    EXPECT_LE(lines.size(), rows) << screen;
    for (std::string_view line : lines) {
      // A carriage return starts the line over (the countdown does that).
      if (size_t back = line.rfind('\r'); back != std::string_view::npos)
        line = line.substr(back + 1);
      EXPECT_LE(Columns(line), 80u) << line;
    }
    EXPECT_TRUE(screen.starts_with("\n🔐 YOUR MNEMONIC (99 WORDS) [QOR-99] - Batch")) << screen;
    EXPECT_NE(screen.find(batch < 33 ? "👉 Press ENTER for next 3 words"
                                     : "⚠️  Final batch - Press ENTER to clear and exit"),
              std::string::npos)
        << screen;
    EXPECT_NE(lines.back().find("Auto-exit in 18 seconds"), std::string::npos) << screen;
    for (size_t p = 3 * batch - 2; p <= 3 * batch; ++p) {
      char cell[32];
      std::snprintf(cell, sizeof cell, "%3zu. w%02zu", p, p);
      EXPECT_NE(screen.find(cell), std::string::npos) << cell << " in\n" << screen;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heights, TallMnemonic, ::testing::Values(24, 30),
                         [](const auto& info) { return "Rows" + std::to_string(info.param); });

}  // namespace
}  // namespace qor99::testing
