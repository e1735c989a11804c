// A program run on a pseudo-terminal, as a person at a terminal runs it: the
// test reads what it writes (the transcript), waits for a text to appear and
// types answers. Used to drive the OpenSSH client, which asks its questions
// on the terminal only.
//
// Thread safety: one session is used by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace qor99::pam::testing {

class TerminalSession {
 public:
  // Starts `argv` (argv[0] is looked up in PATH) with exactly `env` on a new
  // pseudo-terminal of `rows` by `columns`.
  TerminalSession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int rows = 60, int columns = 120);
  // Kills the program if it still runs.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads until `pattern` matches the transcript (returning the match) or
  // the program closes the terminal or `deadline` passes (returning an empty
  // match).
  std::smatch WaitFor(const std::regex& pattern,
                      std::chrono::seconds deadline = std::chrono::seconds(60));
  // Types `text` as if at the keyboard ("\r" is Enter).
  void Type(std::string_view text);
  // Reads until the program ends and returns its exit status (128 + signal
  // when a signal ended it), or -1 when it is still running at `deadline`
  // (it is killed then).
  int Wait(std::chrono::seconds deadline = std::chrono::seconds(60));

  // Everything the program wrote so far, as the terminal got it.
  const std::string& Transcript() const { return transcript_; }
  pid_t Pid() const { return pid_; }

 private:
  // Reads what there is, waiting at most `wait`; false once the terminal is closed.
  bool readSome(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  std::string transcript_;
};

}  // namespace qor99::pam::testing
