/*
 * Runs a program on a pseudo-terminal and gathers its output in one growing transcript. The
 * constructor forks the child with the terminal's slave side as its standard streams and keeps the
 * master side for reading and typing. All reading goes through readSome, which WaitFor and Wait
 * call in short slices so that they can check their deadlines in between. Once the child has been
 * reaped, pid_ is -1, which keeps later calls from signalling or waiting for it again.
 */
#include "terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qor99::pam::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, int rows, int columns) {
  // The pointer arrays are built before the fork, so the child has nothing left to do but exec.
  // They borrow from argv and env, and exec needs the null pointer at the end of each.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& entry : env) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    ::execvpe(args[0], args.data(), environment.data());
    ::_exit(127);
  }
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
}

// True means "keep going", not "something was read": a timeout and an interrupted call return true
// as well.
bool TerminalSession::readSome(std::chrono::milliseconds wait) {
  if (closed_ || master_ < 0) return false;
  pollfd fd{master_, POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return true;
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) {
    transcript_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // EIO: the last process holding the terminal has closed it.
  closed_ = true;
  return false;
}

// Searches the transcript from its beginning each time, so text that appeared before the call
// matches at once. The returned match points into transcript_; take what is needed from it before
// another read appends.
std::smatch TerminalSession::WaitFor(const std::regex& pattern, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  std::smatch match;
  for (;;) {
    if (std::regex_search(transcript_, match, pattern)) return match;
    if (Clock::now() >= until || !readSome(std::chrono::milliseconds(50))) break;
  }
  std::regex_search(transcript_, match, pattern);
  return match;
}

void TerminalSession::Type(std::string_view text) {
  // A write may take only part of the text, so the rest is sent in further rounds.
  while (!text.empty() && master_ >= 0) {
    ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int TerminalSession::Wait(std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (pid_ > 0) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The process is reaped and its number may be reused, so the destructor must not kill it.
      pid_ = -1;
      // What it wrote last is still in the terminal.
      while (readSome(std::chrono::milliseconds(0)) && !closed_) {
        // readSome also returns true when nothing came, so this poll is what ends the loop if
        // another process still holds the terminal open.
        pollfd fd{master_, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) break;
      }
      return decodeStatus(status);
    }
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    // Draining the output keeps the child from blocking on a full terminal buffer, which would
    // stop it from ever exiting. The wait also paces the loop.
    readSome(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace qor99::pam::testing
