#include "terminal/display_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

// The palette written out here rather than taken from colors.h, so that a
// wrong constant there shows up as a wrong screen.
const std::string Y = "\033[38;5;226m", R = "\033[0m", G = "\033[38;5;46m", W = "\033[38;5;15m",
                  S = "\033[38;5;244m", C = "\033[38;5;51m", P = "\033[38;5;141m",
                  O = "\033[38;5;208m";
const std::string kBlocks = "███████████████";
const std::string kDots = "░░░░░░░░░░░░░░░";
const std::string kRule = "═════════════════════════════════════════════════════════════════════";

const char* const kTwentySeven =
    "abandon ability able about above absent absorb abstract absurd abuse access accident "
    "account accuse achieve acid acoustic acquire across act action actor actress actual adapt "
    "add addict";

std::vector<std::string_view> Words(std::string_view text, size_t count) {
  std::vector<std::string_view> words = unicode::Fields(text);
  words.resize(count);
  return words;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(BatchScreen, MiddleBatchInColourMasksConfirmedAndComingWords) {
  InitWith(true, "xterm-256color");
  SecureString screen = BatchScreen(Words(kTwentySeven, 9), 1, "qor99");
  const std::string expected =
      "\n" + C + "🔐 YOUR MNEMONIC (9 WORDS) " + C + "[QOR-99]" + R + " - Batch 2/3" + R + "\n" + P +
      kRule + R + "\n" +  //
      Y + "  1." + R + " " + G + kBlocks + R + "  " + Y + "  2." + R + " " + G + kBlocks + R +
      "  " + Y + "  3." + R + " " + G + kBlocks + R + "  \n" +  //
      Y + "  4." + R + " " + W + "about          " + R + "  " + Y + "  5." + R + " " + W +
      "above          " + R + "  " + Y + "  6." + R + " " + W + "absent         " + R + "  \n" + Y +
      "  7." + R + " " + S + kDots + R + "  " + Y + "  8." + R + " " + S + kDots + R + "  " + Y +
      "  9." + R + " " + S + kDots + R + "  \n" +  //
      "\n" + P + kRule + R + "\n\n" + Y + "👉 Press ENTER for next 3 words" + R + "\n";
  EXPECT_EQ(screen.View(), expected);
}

TEST(BatchScreen, LastBatchWithoutColourUsesThePlainCells) {
  InitWith(false, nullptr);
  SecureString screen = BatchScreen(Words(kTwentySeven, 10), 3, "qor99");
  // The mode tag keeps its colour even without colours.
  const std::string expected =
      "\n🔐 YOUR MNEMONIC (10 WORDS) " + C + "[QOR-99]" + R + " - Batch 4/4\n" + kRule + "\n" +  //
      "  1. " + kBlocks + "    2. " + kBlocks + "    3. " + kBlocks + "  \n" +                  //
      "  4. " + kBlocks + "    5. " + kBlocks + "    6. " + kBlocks + "  \n" +                  //
      "  7. " + kBlocks + "    8. " + kBlocks + "    9. " + kBlocks + "  \n" +                  //
      " 10. abuse            \n" +                                                              //
      "\n" + kRule + "\n\n" +                                                                   //
      "⚠️  Final batch - Press ENTER to clear and exit\n";
  EXPECT_EQ(screen.View(), expected);
}

TEST(BatchScreen, GridShapeAndHeaderFollowTheWordCount) {
  struct Case {
    size_t words, batch;
    const char* mode;
    size_t rows, cells_in_last_row;
    std::string header_tail;
    std::string prompt;
  } cases[] = {
      {27, 8, "qor99", 9, 3, C + "[QOR-99]" + R + " - Batch 9/9",
       "⚠️  Final batch - Press ENTER to clear and exit"},
      {10, 0, "qor99", 4, 1, C + "[QOR-99]" + R + " - Batch 1/4", "👉 Press ENTER for next 3 words"},
      {24, 0, "bip39", 8, 3, O + "[BIP-39]" + R + " - Batch 1/8", "👉 Press ENTER for next 3 words"},
      {2, 0, "qor99", 1, 2, C + "[QOR-99]" + R + " - Batch 1/1",
       "⚠️  Final batch - Press ENTER to clear and exit"},
  };
  InitWith(false, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.words << " words, batch " << c.batch);
    EXPECT_EQ(BatchCount(c.words), c.rows);
    SecureString screen = BatchScreen(Words(kTwentySeven, c.words), c.batch, c.mode);
    std::vector<std::string_view> lines = Lines(screen.View());
    // Empty line, header, rule, the rows, empty line, rule, empty line, prompt.
    ASSERT_EQ(lines.size(), c.rows + 7);
    EXPECT_TRUE(lines[1].ends_with(c.header_tail)) << lines[1];
    for (size_t row = 0; row < c.rows; ++row) {
      // A plain cell is 5 + 15 + 2 characters wide (a block is one character).
      std::string_view line = lines[3 + row];
      size_t characters = 0;
      for (char ch : line) characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
      size_t cells = row + 1 == c.rows ? c.cells_in_last_row : 3;
      EXPECT_EQ(characters, 22 * cells) << line;
    }
    EXPECT_EQ(lines.back(), c.prompt);
    // The words of the current batch are shown, no other word is.
    for (size_t p = 0; p < c.words; ++p) {
      std::string_view word = Words(kTwentySeven, c.words)[p];
      bool current = p / 3 == c.batch;
      EXPECT_EQ(screen.View().find(" " + std::string(word) + " ") != std::string_view::npos,
                current)
          << word;
    }
  }
}

TEST(BatchScreen, GridRowsAroundTheCurrentBatchWhenTheTerminalIsTooShort) {
  struct Case {
    size_t batches, batch, screen_rows;
    size_t first, count;
  } cases[] = {
      {9, 0, 0, 0, 9},       // no limit
      {16, 3, 24, 0, 16},    // 16 rows and 8 other lines fill 24 exactly
      {18, 0, 24, 0, 16},    // from 54 words on 24 rows only 16 rows fit
      {33, 0, 24, 0, 16},    // kept within the grid at the top...
      {33, 16, 24, 9, 16},   // ...the current row in the middle...
      {33, 32, 24, 17, 16},  // ...and at the bottom
      {33, 5, 30, 0, 22},    // 30 rows give 22 to the grid
      {33, 32, 30, 11, 22},  //
      {33, 10, 5, 10, 1},    // a tiny terminal still shows the current row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.batches << " rows, batch " << c.batch << ", terminal " << c.screen_rows);
    GridWindow window = GridRowsShown(c.batches, c.batch, c.screen_rows);
    EXPECT_EQ(window.first, c.first);
    EXPECT_EQ(window.count, c.count);
  }
}

TEST(BatchScreen, ATallGridKeepsTheLookOfItsCellsInTheRowsShown) {
  std::vector<std::string> storage;
  for (int i = 1; i <= 99; ++i) storage.push_back("word" + std::to_string(i));
  std::vector<std::string_view> words(storage.begin(), storage.end());
  InitWith(false, nullptr);
  SecureString screen = BatchScreen(words, 16, "qor99", 24);
  std::vector<std::string_view> lines = Lines(screen.View());
  // 16 of the 33 rows (10 to 25) and the 7 other lines of the screen.
  ASSERT_EQ(lines.size(), 16u + 7);
  EXPECT_EQ(lines[1], "🔐 YOUR MNEMONIC (99 WORDS) " + C + "[QOR-99]" + R + " - Batch 17/33");
  EXPECT_EQ(lines[3], " 28. " + kBlocks + "   29. " + kBlocks + "   30. " + kBlocks + "  ");
  EXPECT_EQ(lines[10], " 49. word49            50. word50            51. word51           ");
  EXPECT_EQ(lines[18], " 73. " + kDots + "   74. " + kDots + "   75. " + kDots + "  ");
  EXPECT_EQ(lines.back(), "👉 Press ENTER for next 3 words");
  // Without a size the whole grid is drawn, as before.
  EXPECT_EQ(Lines(BatchScreen(words, 16, "qor99").View()).size(), 33u + 7);
}

}  // namespace
}  // namespace qor99::terminal
