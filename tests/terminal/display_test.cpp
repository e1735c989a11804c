// The batched display run in-process, with standard input and output swapped
// for a pipe and a memory file and with time standing still until the test
// moves it: the order of screens, one line read per batch, the clean-up, the
// countdown and the time-out of a batch.
#include "terminal/display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unicode.h"
#include "support/eventually.h"
#include "terminal/capture.h"
#include "terminal/display_active.h"
#include "terminal/display_screen.h"
#include "terminal/input.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

using namespace std::chrono_literals;
using qor99::test_support::Eventually;
using qor99::testing::CapturedStdout;

const std::string kErase = "\r" + std::string(140, ' ') + "\r\n";
const std::string kCleanup =
    "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen cleared - memory "
    "zeroed\n\033[0m";

size_t ThreadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Standard input from a pipe that holds `text` and then stays open, for the
// test to type more into, until the object goes away. A batch that timed out
// leaves its input thread reading; the pipe's end releases it, and standard
// input is given back only once every such thread has ended, so that none of
// them reads what comes next.
class StdinPipe {
 public:
  explicit StdinPipe(std::string_view text = {}) : threads_(ThreadCount()) {
    saved_ = ::dup(STDIN_FILENO);
    int ends[2];
    if (::pipe(ends) != 0) return;
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writer_ = ends[1];
    Type(text);
  }
  ~StdinPipe() {
    ::close(writer_);
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_; }))
        << "an input thread is still reading";
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;

  void Type(std::string_view text) {
    EXPECT_EQ(::write(writer_, text.data(), text.size()), ssize_t(text.size()));
  }

 private:
  size_t threads_;
  int saved_ = -1;
  int writer_ = -1;
};

// A clock that stands still until `Advance` moves it, and counts the waits
// the display begins, so that a test acts only when the display waits.
class StillClock final : public DisplayClock {
 public:
  time_point Now() const override { return time_point(duration(ticks_.load())); }

  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 time_point until, const std::function<bool()>& done) override {
    // The wait is announced without the caller's mutex: Advance holds mutex_
    // while it takes the caller's mutex, so the two never wait for each other.
    lock.unlock();
    {
      std::lock_guard guard(mutex_);
      waiter_ = {&changed, lock.mutex()};
      ++waits_;
    }
    progress_.notify_all();
    lock.lock();
    while (!done() && Now() < until) changed.wait(lock);
    lock.unlock();
    {
      std::lock_guard guard(mutex_);
      waiter_ = {};
    }
    lock.lock();
  }

  // Moves the time on and wakes the display if it waits.
  void Advance(duration by) {
    std::lock_guard guard(mutex_);
    ticks_ += by.count();
    if (waiter_.changed) {
      std::lock_guard waiter_lock(*waiter_.mutex);
      waiter_.changed->notify_all();
    }
  }

  // Waits until the display has begun its `count`th wait (true), or has
  // returned without (false).
  bool AwaitWait(size_t count) {
    std::unique_lock lock(mutex_);
    progress_.wait_for(lock, 60s, [&] { return waits_ >= count || returned_; });
    return waits_ >= count;
  }

  // The display has returned.
  void Returned() {
    {
      std::lock_guard guard(mutex_);
      returned_ = true;
    }
    progress_.notify_all();
  }

 private:
  struct Waiter {
    std::condition_variable* changed = nullptr;
    std::mutex* mutex = nullptr;
  };
  std::atomic<duration::rep> ticks_{0};
  std::mutex mutex_;
  std::condition_variable progress_;
  Waiter waiter_;
  size_t waits_ = 0;
  bool returned_ = false;
};

// What the user does while the display waits.
enum class Act { kEnter, kSecondPasses };

struct Shown {
  DisplayOutcome outcome;
  std::string output;
};

// Shows `mnemonic` on a thread of its own with standard input from `input` and
// standard output captured, and plays the user: each act happens once the
// display has begun its next wait.
Shown ShowAndAct(const std::string& mnemonic, std::chrono::seconds idle_limit, StdinPipe& input,
                 const std::vector<Act>& acts) {
  StillClock clock;
  Shown run;
  CapturedStdout out;
  std::thread display([&] {
    run.outcome =
        DisplayMnemonicInteractive(mnemonic, "qor99", {.idle_limit = idle_limit, .clock = &clock});
    clock.Returned();
  });
  size_t waits = 0;
  for (Act act : acts) {
    if (!clock.AwaitWait(++waits)) {
      ADD_FAILURE() << "the display did not wait for act " << waits;
      // Whatever it waits for next, time runs out for it.
      while (clock.AwaitWait(++waits)) clock.Advance(1h);
      break;
    }
    if (act == Act::kEnter) {
      input.Type("\n");
    } else {
      clock.Advance(1s);
    }
  }
  display.join();
  run.output = out.Take();
  EXPECT_FALSE(DisplayActive());
  return run;
}

TEST(Display, EachLineConfirmsOneBatchThenTheScreenIsCleared) {
  InitWith(true, "xterm-256color");
  const std::string mnemonic = "legal winner thank year";
  std::vector<std::string_view> words = unicode::Fields(mnemonic);
  StdinPipe input("\n\nnot for the display\n");
  // Time stands still: only the lines typed end the batches.
  const Shown run = ShowAndAct(mnemonic, kDisplayIdleLimit, input, {});
  const std::string& text = run.output;
  // One read per batch: the third line is still there for the next reader.
  EXPECT_EQ(ReadLine().View(), "not for the display");

  const std::string first(BatchScreen(words, 0, "qor99").View());
  const std::string second(BatchScreen(words, 1, "qor99").View());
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
    StdinPipe input;
    const std::string text = ShowAndAct(c.mnemonic, 1s, input, {Act::kSecondPasses}).output;
    size_t countdown = text.find(c.countdown);
    ASSERT_NE(countdown, std::string::npos) << text;
    EXPECT_EQ(text.substr(countdown + c.countdown.size()), c.ending);
    if (c.later_batches) {
      EXPECT_EQ(text.find("Batch 2/3"), std::string::npos) << text;
      EXPECT_EQ(text.find("sausage"), std::string::npos) << text;
    }
  }
}

TEST(Display, TheCountdownShowsEachSecondLeftUntilTheLimit) {
  InitWith(true, "xterm-256color");
  StdinPipe input;
  const std::string text =
      ShowAndAct("legal winner thank year", 3s, input,
                 {Act::kEnter, Act::kSecondPasses, Act::kSecondPasses, Act::kSecondPasses})
          .output;
  const std::string last =
      "\r   \033[38;5;226m⏱  Auto-exit in %s seconds... (Enter to exit now)"
      "\033[0m    ";
  std::string expected;
  for (const char* left : {"3", "2", "1"}) {
    std::string line = last;
    line.replace(line.find("%s"), 2, left);
    expected += line;
  }
  expected += kErase + "\n⏱  Auto-exit for security\n";
  // The first batch, confirmed at once, showed only the limit.
  const std::string first = "\r   \033[38;5;226m⏱  Auto-exit in 3 seconds if idle...\033[0m    ";
  size_t at = text.find(first);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("Auto-exit in 2 seconds if idle"), std::string::npos) << text;
  EXPECT_NE(text.find(expected, at), std::string::npos) << text;
}

TEST(Display, TellsItsCallerWhetherABatchTimedOutAndHowFarItGot) {
  using enum Act;
  struct Case {
    const char* mnemonic;
    std::vector<Act> acts;  // one per batch shown
    bool timed_out;
    size_t shown;
    size_t confirmed;
  } cases[] = {
      {"legal winner thank year", {kEnter, kEnter}, false, 4, 4},
      // The last batch timing out ends the display normally.
      {"legal winner thank year", {kEnter, kSecondPasses}, false, 4, 3},
      {"legal winner thank year wave sausage worth useful legal",
       {kEnter, kSecondPasses},
       true,
       6,
       3},
      {"legal winner thank year wave sausage worth useful legal", {kSecondPasses}, true, 3, 0},
  };
  InitWith(true, "xterm-256color");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mnemonic) + " after " + std::to_string(c.acts.size()) + " acts");
    StdinPipe input;
    const DisplayOutcome outcome = ShowAndAct(c.mnemonic, 1s, input, c.acts).outcome;
    EXPECT_EQ(outcome.timed_out, c.timed_out);
    EXPECT_EQ(outcome.word_count, unicode::Fields(c.mnemonic).size());
    EXPECT_EQ(outcome.words_shown, c.shown);
    EXPECT_EQ(outcome.words_confirmed, c.confirmed);
  }
}

}  // namespace
}  // namespace qor99::terminal
