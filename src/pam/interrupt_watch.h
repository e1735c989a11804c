// Waiting for the approval without missing the end of the login.
//
// When an application gives up on a login, it ends the process or thread that
// runs the module with a signal: OpenSSH sends SIGTERM to its authentication
// process when the login grace time runs out or the session process goes
// away; a terminal sends SIGINT or SIGHUP. While an `InterruptWatch` lives,
// SIGINT, SIGTERM and SIGHUP are blocked for the calling thread and waited
// for between the polls, so the module can cancel the sign-in first. When it
// is released, the thread's signal mask is restored and a signal it took is
// raised again, so the application (or the default action) deals with it as
// it would have.
//
// Only the waiting between polls is watched: while the user is being asked
// (the conversation), the signals keep their usual effect, since the
// application may need them to end a conversation that waits on a client that
// is gone.
//
// Thread safety: one watch per thread, created and released on that thread.
#pragma once

#include <signal.h>

#include <chrono>

namespace qor99::pam {

class InterruptWatch {
 public:
  InterruptWatch();
  // Releases the watch (see Release) if that has not happened yet.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Waits until `deadline` or until one of the signals arrives. True when a
  // signal arrived (now or before).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // True when one of the signals has arrived, without waiting.
  bool Interrupted() { return WaitUntil(std::chrono::steady_clock::time_point::min()); }
  // The signal taken, or 0.
  int Signal() const { return taken_; }

  // Restores the signal mask and raises the signal taken, if any. Call it
  // last, once the module has done all it needs to do.
  void Release();

 private:
  sigset_t watched_{};
  sigset_t previous_{};
  int taken_ = 0;
  bool released_ = false;
};

}  // namespace qor99::pam
