#include "terminal/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "terminal/colors.h"
#include "terminal/display_active.h"
#include "terminal/output.h"
#include "terminal/screen.h"
#include "terminal/secret.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

sigset_t interruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void waitForInterrupt() {
  sigset_t signals = interruptSignals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) == 0) handleInterrupt();
  }
}

std::mutex cleanup_mutex;
std::vector<void (*)()>& cleanups() {
  static std::vector<void (*)()> registered;
  return registered;
}

}  // namespace

void AtInterrupt(void (*cleanup)()) {
  std::lock_guard lock(cleanup_mutex);
  cleanups().push_back(cleanup);
}

void BlockInterruptSignals() {
  sigset_t signals = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void SetupSignalHandler() {
  static std::once_flag started;
  std::call_once(started, [] {
    // The caller's mask is what the new thread inherits; block here too so
    // the thread is never without it, even when main forgot.
    BlockInterruptSignals();
    std::thread(waitForInterrupt).detach();
  });
}

void handleInterrupt() {
  DiscardPendingInput();
  Write(ColorEnabled() ? "\r\033[K" : "\r");
  PrintColored("^C\n", kRed);
  WipeMasterSecret();
  if (DisplayActive()) CleanupScreen();
  Reset();
  Write("\r\n");
  PrintColored("⚠️  Interrupted - memory zeroed\n", kYellow);
  PrintColored("⚠️  Terminal restored\n", kGreen);
  {
    std::lock_guard lock(cleanup_mutex);
    for (void (*cleanup)() : cleanups()) cleanup();
  }
  // _exit rather than exit: the other threads keep running while the process
  // ends, and static destructors must not pull data out from under them. All
  // console text went out through write(2), so nothing is left in a buffer.
  ::_exit(1);
}

}  // namespace qor99::terminal
