// The batched mnemonic display.
//
// Shows a mnemonic so that as little of it as possible is visible at any time
// and nothing of it stays on the screen: on the alternate screen (when the
// terminal allows it) the words are revealed three at a time (see
// display_screen.h), and each batch waits for Enter at most the idle limit
// (18 seconds) while a countdown line shows the whole seconds left. A batch that times
// out before the last ends the whole display at once; on the last batch both
// outcomes end it normally; the caller learns which way it ended. At the end
// the alternate screen is left (or the screen cleared) and the terminal reset.
//
// The grid of a batch is drawn to fit the terminal's height (asked for each
// batch; 24 rows when unknown): when it does not fit, only the rows around the
// current batch are drawn, so the words on show, the header, the prompt and the
// countdown are always on the screen.
//
// The idle limit of a batch is one deadline on a `DisplayClock`; the display's
// own thread waits for it, for Enter and for each second of the countdown.
//
// Each batch reads standard input exactly once, on a thread of its own. When a
// batch times out that thread stays blocked in its read until a line arrives or
// the process ends; nothing waits for it any more, so callers must not read
// standard input after a display that timed out.
//
// `DisplayActive()` (display_active.h) is true while the display runs, so that
// the interrupt handler leaves the alternate screen before ending the process.
//
// Thread safety: one display at a time, called from the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace qor99::terminal {

// How long each batch waits for Enter in the program.
inline constexpr std::chrono::seconds kDisplayIdleLimit{18};

// Where the display reads the time, and how it waits for a time to come: the
// steady clock in the program, a clock that moves when told to in tests.
class DisplayClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~DisplayClock() = default;

  virtual time_point Now() const = 0;

  // Blocks on `changed` (`lock` holds its mutex on entry and on return) until
  // `done()` holds or `until` has come by this clock. The mutex may be let go
  // and taken again in between, like a condition variable's wait does.
  virtual void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         time_point until, const std::function<bool()>& done) = 0;
};

// The real time (`std::chrono::steady_clock`); one instance serves everybody.
DisplayClock& SteadyDisplayClock();

struct DisplayOptions {
  // How long each batch waits for Enter; the countdown starts at this many seconds.
  std::chrono::seconds idle_limit = kDisplayIdleLimit;
  // The clock the idle limit runs on; the steady clock when null.
  DisplayClock* clock = nullptr;
};

// How a display ended.
struct DisplayOutcome {
  // A batch before the last was not confirmed in time, so the later batches
  // were never shown. (A time-out on the last batch ends the display normally.)
  bool timed_out = false;
  size_t word_count = 0;       // words in the mnemonic
  size_t words_shown = 0;      // words revealed, counted from the first
  size_t words_confirmed = 0;  // words of batches confirmed with Enter
};

// Shows the mnemonic (words separated by white space) in the given mode
// ("qor99" or "bip39"). Returns when every batch was confirmed, or when a batch
// timed out, and says which.
DisplayOutcome DisplayMnemonicInteractive(std::string_view mnemonic, std::string_view mode,
                                          const DisplayOptions& options = {});

}  // namespace qor99::terminal
