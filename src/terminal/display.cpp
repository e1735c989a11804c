#include "terminal/display.h"

#include <algorithm>
#include <condition_variable>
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

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEnterAltScreen = "\033[?1049h";
constexpr std::string_view kHideCursor = "\033[?25l";
constexpr std::string_view kShowCursor = "\033[?25h";

// What the three threads of one batch tell each other. The input thread may
// outlive the batch (and the display), so it shares ownership.
struct BatchSignals {
  std::mutex mutex;
  std::condition_variable changed;
  bool prompt_written = false;  // the input thread has written its prompt
  bool entered = false;         // a line was read
  bool stopped = false;         // the batch is over: the countdown must end
};

// Writes the input prompt, reads one line (its text is discarded) and reports it.
void AwaitEnter(const std::shared_ptr<BatchSignals>& signals) {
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

// Writes the countdown line once a second until the batch stops or the count
// reaches zero. The line carries its colour whatever the terminal allows.
void CountDown(BatchSignals& signals, std::chrono::seconds limit, bool last_batch) {
  const char* format =
      last_batch
          ? "\r   \033[38;5;226m⏱  Auto-exit in %lld seconds... (Enter to exit now)\033[0m    "
          : "\r   \033[38;5;226m⏱  Auto-exit in %lld seconds if idle...\033[0m    ";
  std::unique_lock lock(signals.mutex);
  for (long long left = limit.count(); left > 0 && !signals.stopped; --left) {
    lock.unlock();
    Write(Sprintf(format, left));
    lock.lock();
    // Waiting on the batch's stop rather than sleeping blindly: the countdown
    // ends the moment the batch does, so no stale line lands on the next screen.
    signals.changed.wait_for(lock, std::chrono::seconds(1), [&] { return signals.stopped; });
  }
}

void EraseCountdownLine() { Write("\r" + std::string(140, ' ') + "\r\n"); }

// Ends the batch: stops the countdown and waits for it to finish its last line.
void StopBatch(BatchSignals& signals, std::thread& countdown) {
  {
    std::lock_guard lock(signals.mutex);
    signals.stopped = true;
  }
  signals.changed.notify_all();
  if (countdown.joinable()) countdown.join();
}

// Shows one batch and waits for Enter up to the idle limit; true when Enter came.
bool RunBatch(std::span<const std::string_view> words, size_t batch, std::string_view mode,
              const DisplayOptions& options) {
  const bool last_batch = batch + 1 == BatchCount(words.size());
  ClearScreen();
  // Asked for each batch, so that a resized window gets a fitting grid.
  Write(BatchScreen(words, batch, mode, static_cast<size_t>(ScreenRows())));

  auto signals = std::make_shared<BatchSignals>();
  try {
    std::thread(AwaitEnter, signals).detach();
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
  std::thread countdown;
  try {
    countdown = std::thread(CountDown, std::ref(*signals), options.idle_limit, last_batch);
  } catch (const std::system_error&) {
    // The batch still waits and times out; it just shows no countdown.
  }

  const Clock::time_point deadline = Clock::now() + options.idle_limit;
  bool entered;
  {
    std::unique_lock lock(signals->mutex);
    entered = signals->changed.wait_until(lock, deadline, [&] { return signals->entered; });
  }
  StopBatch(*signals, countdown);
  EraseCountdownLine();
  return entered;
}

}  // namespace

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
    if (RunBatch(words, batch, mode, options)) {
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
