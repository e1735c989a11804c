#include "terminal/state.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qor99::terminal {
namespace {

// Atomics rather than plain flags: the interrupt thread and the display's
// threads read them, and tests switch modes while no such thread runs.
std::atomic<bool> color_enabled{false};
std::atomic<bool> alt_screen_enabled{false};

// Written by SaveState before any other thread exists, read-only afterwards.
struct termios saved_state;
std::atomic<bool> state_saved{false};

bool isDumbTerminal(const char* term) {
  return term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0;
}

}  // namespace

void Init() { InitWith(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM")); }

void InitWith(bool stdout_is_terminal, const char* term) {
  bool allowed = stdout_is_terminal && !isDumbTerminal(term);
  color_enabled.store(allowed);
  alt_screen_enabled.store(allowed);
}

bool ColorEnabled() { return color_enabled.load(std::memory_order_relaxed); }

bool AltScreenEnabled() { return alt_screen_enabled.load(std::memory_order_relaxed); }

void SaveState() {
  struct termios mode;
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  saved_state = mode;
  state_saved.store(true);
}

void RestoreState() {
  if (!state_saved.load()) return;
  if (::isatty(STDIN_FILENO) != 1) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_state);
}

int ScreenRows() {
  struct winsize size;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return kDefaultScreenRows;
  return size.ws_row;
}

void DiscardPendingInput() {
  if (::isatty(STDIN_FILENO) == 1) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace qor99::terminal
