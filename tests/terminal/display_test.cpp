// The batched display run in-process, with standard input and output swapped
// for a pipe and a memory file: the order of screens, one line read per batch,
// the clean-up, and the time-out of a batch.
#include "terminal/display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/unicode.h"
#include "terminal/capture.h"
#include "terminal/display_active.h"
#include "terminal/display_screen.h"
#include "terminal/input.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

using qor99::testing::CapturedStdout;
using qor99::testing::StdinFrom;

const std::string kErase = "\r" + std::string(140, ' ') + "\r\n";
const std::string kCleanup =
    "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen cleared - memory "
    "zeroed\n\033[0m";

// Standard input that stays open and silent until the object goes away.
class SilentStdin {
 public:
  SilentStdin() {
    saved_ = ::dup(STDIN_FILENO);
    int ends[2];
    if (::pipe(ends) != 0) return;
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writer_ = ends[1];
  }
  // Ending the pipe releases a reader still blocked on it.
  ~SilentStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(writer_);
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST(Display, EachLineConfirmsOneBatchThenTheScreenIsCleared) {
  InitWith(true, "xterm-256color");
  const std::string mnemonic = "legal winner thank year";
  std::vector<std::string_view> words = unicode::Fields(mnemonic);
  StdinFrom input("\n\nnot for the display\n");
  CapturedStdout out;
  DisplayMnemonicInteractive(mnemonic, "qor99");
  std::string text = out.Take();
  EXPECT_FALSE(DisplayActive());
  // One read per batch: the third line is still there for the next reader.
  EXPECT_EQ(ReadLine().view(), "not for the display");

  const std::string first(BatchScreen(words, 0, "qor99").view());
  const std::string second(BatchScreen(words, 1, "qor99").view());
  const std::string opening =
      "\033[?1049h\033[2J\033[H\033[?25l\033[2J\033[H" + first + "\033[?25h >  ";
  ASSERT_TRUE(text.starts_with(opening)) << text;
  size_t erased = text.find(kErase, opening.size());
  ASSERT_NE(erased, std::string::npos) << text;
  // Nothing between the erasing of the countdown and the next screen.
  const std::string next = "\033[?25l\033[2J\033[H" + second + "\033[?25h >  ";
  EXPECT_EQ(text.substr(erased + kErase.size(), next.size()), next);
  EXPECT_TRUE(text.ends_with(kErase + "\033[?25l" + kCleanup)) << text;
  EXPECT_EQ(text.find("Auto-exit for security"), std::string::npos);
}

TEST(Display, ABatchThatTimesOut) {
  struct Case {
    const char* mnemonic;
    std::string countdown;  // the only countdown line, the limit being one second
    std::string ending;
    bool later_batches;  // whether batches after the first exist (and must stay unshown)
  } cases[] = {
      // Before the last batch: the display ends at once, later batches never show.
      {"legal winner thank year wave sausage worth useful legal",
       "\r   \033[38;5;226m⏱  Auto-exit in 1 seconds if idle...\033[0m    ",
       kErase + "\n⏱  Auto-exit for security\n" + kCleanup, true},
      // On the last batch: it ends as if confirmed.
      {"legal winner",
       "\r   \033[38;5;226m⏱  Auto-exit in 1 seconds... (Enter to exit now)\033[0m    ",
       kErase + "\n⏱  Auto-exit for security\n\033[?25l" + kCleanup, false},
  };
  InitWith(true, "xterm-256color");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mnemonic);
    std::string text;
    {
      SilentStdin input;
      CapturedStdout out;
      DisplayMnemonicInteractive(c.mnemonic, "qor99", {.idle_limit = std::chrono::seconds(1)});
      text = out.Take();
    }
    EXPECT_FALSE(DisplayActive());
    size_t countdown = text.find(c.countdown);
    ASSERT_NE(countdown, std::string::npos) << text;
    EXPECT_EQ(text.substr(countdown + c.countdown.size()), c.ending);
    if (c.later_batches) {
      EXPECT_EQ(text.find("Batch 2/3"), std::string::npos) << text;
      EXPECT_EQ(text.find("sausage"), std::string::npos) << text;
    }
  }
}

// Standard input that holds `text` and then stays open and silent until the
// object goes away.
class StdinThenSilence {
 public:
  explicit StdinThenSilence(std::string_view text) {
    saved_ = ::dup(STDIN_FILENO);
    int ends[2];
    if (::pipe(ends) != 0) return;
    (void)!::write(ends[1], text.data(), text.size());
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writer_ = ends[1];
  }
  ~StdinThenSilence() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(writer_);
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST(Display, TellsItsCallerWhetherABatchTimedOutAndHowFarItGot) {
  struct Case {
    const char* mnemonic;
    const char* lines;  // the lines typed; then nothing more comes
    bool timed_out;
    size_t shown;
    size_t confirmed;
  } cases[] = {
      {"legal winner thank year", "\n\n", false, 4, 4},
      // The last batch timing out ends the display normally.
      {"legal winner thank year", "\n", false, 4, 3},
      {"legal winner thank year wave sausage worth useful legal", "\n", true, 6, 3},
      {"legal winner thank year wave sausage worth useful legal", "", true, 3, 0},
  };
  InitWith(true, "xterm-256color");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mnemonic) + " after " + std::to_string(std::string(c.lines).size()) +
                 " lines");
    DisplayOutcome outcome;
    {
      StdinThenSilence input(c.lines);
      CapturedStdout out;
      outcome =
          DisplayMnemonicInteractive(c.mnemonic, "qor99", {.idle_limit = std::chrono::seconds(1)});
    }
    EXPECT_EQ(outcome.timed_out, c.timed_out);
    EXPECT_EQ(outcome.word_count, unicode::Fields(c.mnemonic).size());
    EXPECT_EQ(outcome.words_shown, c.shown);
    EXPECT_EQ(outcome.words_confirmed, c.confirmed);
  }
}

}  // namespace
}  // namespace qor99::terminal
