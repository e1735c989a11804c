/*
 * Holds three signals back on the calling thread and collects them with sigtimedwait. The
 * constructor blocks them so that one arriving between waits stays pending for WaitUntil to find.
 * WaitUntil stores it in taken_, and Release raises it again.
 */
#include "pam/interrupt_watch.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace qor99::pam {

InterruptWatch::InterruptWatch() {
  sigemptyset(&watched_);
  sigaddset(&watched_, SIGINT);
  sigaddset(&watched_, SIGTERM);
  sigaddset(&watched_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
}

InterruptWatch::~InterruptWatch() { Release(); }

bool InterruptWatch::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (taken_ != 0) return true;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // A deadline already past gives a zero wait, which still collects a pending signal; skipping
    // the subtraction also spares time_point::min() an overflow.
    auto left = deadline > now
                    ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                    : std::chrono::nanoseconds(0);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds.count());
    wait.tv_nsec = static_cast<long>((left - seconds).count());
    int signal = sigtimedwait(&watched_, nullptr, &wait);
    if (signal > 0) {
      taken_ = signal;
      return true;
    }
    // EINTR: another signal's handler ran; wait on for the rest of the time.
    if (errno != EINTR) return false;
  }
}

void InterruptWatch::Release() {
  if (released_) return;
  released_ = true;
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  // The mask comes back first, or the raised signal would stay pending behind this watch's own
  // block.
  if (taken_ != 0) raise(taken_);
}

}  // namespace qor99::pam
