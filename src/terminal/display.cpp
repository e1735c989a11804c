#include "terminal/display.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/unicode.h"
#include "terminal/display_active.h"
#include "terminal/display_screen.h"
#include "terminal/input.h"
#include "terminal/output.h"
#include "terminal/screen.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

constexpr std::string_view kEnterAltScreen = "\033[?1049h";
constexpr std::string_view kHideCursor = "\033[?25l";
constexpr std::string_view kShowCursor = "\033[?25h";

class SteadyClock final : public DisplayClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 time_point until, const std::function<bool()>& done) override {
    changed.wait_until(lock, until, done);
  }
};

// What the input thread of one batch tells the display. The input thread may
// outlive the batch (and the display), so it shares ownership.
struct BatchSignals {
  std::mutex mutex;
  std::condition_variable changed;
  bool prompt_written = false;  // the input thread has written its prompt
  bool entered = false;         // a line was read
};

// Writes the input prompt, reads one line (its text is discarded) and reports it.
void awaitEnter(const std::shared_ptr<BatchSignals>& signals) {
  if (ColorEnabled()) WriteString(kShowCursor);
  Write(" >  ");
  {
    std::lock_guard lock(signals->mutex);
    signals->prompt_written = true;
  }
  signals->changed.notify_all();
  ReadLine();
  {
    std::lock_guard lock(signals->mutex);
    signals->entered = true;
  }
  signals->changed.notify_all();
}

// Waits for Enter until `deadline` while the countdown line shows the whole
// seconds left (rounded up: the limit first, 1 in the last second); true when
// Enter came. The line carries its colour whatever the terminal allows.
bool awaitEnterWithCountdown(BatchSignals& signals, DisplayClock& clock,
                             DisplayClock::time_point deadline, bool last_batch) {
  const char* format =
      last_batch
          ? "\r   \033[38;5;226m⏱  Auto-exit in %lld seconds... (Enter to exit now)\033[0m    "
          : "\r   \033[38;5;226m⏱  Auto-exit in %lld seconds if idle...\033[0m    ";
  long long shown = 0;  // the count on the line; none yet
  std::unique_lock lock(signals.mutex);
  while (!signals.entered) {
    const DisplayClock::time_point now = clock.Now();
    if (now >= deadline) return false;
    const long long left = std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
    if (left != shown) {
      shown = left;
      lock.unlock();
      Write(Sprintf(format, left));
      lock.lock();
      continue;  // the time is read again: writing may have taken a while
    }
    // Until the count drops by one (or Enter comes).
    clock.WaitUntil(signals.changed, lock, deadline - std::chrono::seconds(left - 1),
                    [&] { return signals.entered; });
  }
  return true;
}

void eraseCountdownLine() { Write("\r" + std::string(140, ' ') + "\r\n"); }

// Shows one batch and waits for Enter up to the idle limit; true when Enter came.
bool runBatch(std::span<const std::string_view> words, size_t batch, std::string_view mode,
              const DisplayOptions& options) {
  const bool last_batch = batch + 1 == BatchCount(words.size());
  ClearScreen();
  // Asked for each batch, so that a resized window gets a fitting grid.
  Write(BatchScreen(words, batch, mode, static_cast<size_t>(ScreenRows())));

  auto signals = std::make_shared<BatchSignals>();
  try {
    std::thread(awaitEnter, signals).detach();
  } catch (const std::system_error&) {
    // Without a reader nobody can confirm the batch; it times out at once.
    return false;
  }
  {
    // The countdown starts once the prompt is out, so the two always appear
    // in the same order.
    std::unique_lock lock(signals->mutex);
    signals->changed.wait(lock, [&] { return signals->prompt_written || signals->entered; });
  }
  DisplayClock& clock = options.clock ? *options.clock : SteadyDisplayClock();
  const bool entered =
      awaitEnterWithCountdown(*signals, clock, clock.Now() + options.idle_limit, last_batch);
  eraseCountdownLine();
  return entered;
}

}  // namespace

DisplayClock& SteadyDisplayClock() {
  static SteadyClock clock;
  return clock;
}

DisplayOutcome DisplayMnemonicInteractive(std::string_view mnemonic, std::string_view mode,
                                          const DisplayOptions& options) {
  std::vector<std::string_view> words = unicode::Fields(mnemonic);
  const size_t batches = BatchCount(words.size());
  DisplayOutcome outcome;
  outcome.word_count = words.size();
  SetDisplayActive(true);
  if (AltScreenEnabled()) WriteString(kEnterAltScreen);
  ClearScreen();
  if (ColorEnabled()) WriteString(kHideCursor);

  for (size_t batch = 0; batch < batches; ++batch) {
    const size_t batch_end = std::min(words.size(), (batch + 1) * kWordsPerBatch);
    outcome.words_shown = batch_end;
    if (runBatch(words, batch, mode, options)) {
      outcome.words_confirmed = batch_end;
      if (ColorEnabled()) WriteString(kHideCursor);
      continue;
    }
    Write("\n⏱  Auto-exit for security\n");
    if (batch + 1 < batches) {
      outcome.timed_out = true;
      CleanupScreen();
      SetDisplayActive(false);
      return outcome;
    }
    if (ColorEnabled()) WriteString(kHideCursor);
  }
  CleanupScreen();
  SetDisplayActive(false);
  return outcome;
}

}  // namespace qor99::terminal
