#include "terminal/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qor99::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> Envp(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  return envp;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child up to the deadline; kills it after that.
int WaitUntil(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return DecodeStatus(status);
    if (done < 0) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  ProgramRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return run;
  std::vector<char*> argv = Argv(program, args);
  std::vector<char*> envp = options.env ? Envp(*options.env) : std::vector<char*>();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.env) {
      execve(program.c_str(), argv.data(), envp.data());
    } else {
      execv(program.c_str(), argv.data());
    }
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return run;
  }
  // The input is small; a program that does not read it gets a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], options.input.data(), options.input.size());
  close(in[1]);

  Clock::time_point deadline = Clock::now() + options.time_limit;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  while (open_streams > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const struct pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  run.status = WaitUntil(pid, deadline);
  return run;
}

PtySession::PtySession(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, PtySize size) {
  struct winsize window = {};
  window.ws_row = size.rows;
  window.ws_col = size.columns;
  if (openpty(&master_, &slave_, nullptr, nullptr, size.rows > 0 ? &window : nullptr) != 0) return;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  echo_at_start_ = EchoOn();
  std::vector<char*> argv = Argv(program, args);
  std::vector<char*> envp = Envp(env);
  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    dup2(slave_, STDIN_FILENO);
    dup2(slave_, STDOUT_FILENO);
    dup2(slave_, STDERR_FILENO);
    close(slave_);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

PtySession::~PtySession() {
  if (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void PtySession::Drain() {
  char buffer[4096];
  for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
    raw_.append(buffer, static_cast<size_t>(n));
}

bool PtySession::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    Drain();
    if (raw_.find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    struct pollfd fd = {master_, POLLIN, 0};
    poll(&fd, 1, 20);
  }
}

bool PtySession::EchoOn() const {
  struct termios mode;
  if (tcgetattr(slave_, &mode) != 0) return false;
  return (mode.c_lflag & ECHO) != 0;
}

bool PtySession::WaitForEcho(bool on, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (EchoOn() != on) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void PtySession::Type(std::string_view bytes) { (void)!write(master_, bytes.data(), bytes.size()); }

void PtySession::Signal(int signal_number) { kill(pid_, signal_number); }

int PtySession::Wait(std::chrono::milliseconds timeout) {
  // Keep reading while waiting, so a program with much to say never blocks
  // on a full terminal buffer.
  Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    Drain();
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Drain();
  pid_ = -1;
  return DecodeStatus(status);
}

std::string PtySession::Output() {
  Drain();
  std::string text;
  for (size_t i = 0; i < raw_.size(); ++i) {
    if (raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n') continue;
    text.push_back(raw_[i]);
  }
  return text;
}

}  // namespace qor99::testing
