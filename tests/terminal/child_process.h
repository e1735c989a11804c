// Test helpers that start a program and watch it from outside: once with
// pipes (standard output, standard error and exit status kept apart), once on
// a pseudo-terminal (for what only a terminal shows: echo, Ctrl+C).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor99::testing {

struct ProgramRun {
  // The exit status, or 128 + the signal number when a signal ended it, or -1
  // when it could not be started or had to be killed after the time limit.
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                            // fed to standard input, which then ends
  std::optional<std::vector<std::string>> env;  // the whole environment; inherited when unset
  std::chrono::seconds time_limit{30};
};

// Runs `program` with `args` (not including the program name) to its end.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The size a pseudo-terminal reports to the program (TIOCGWINSZ); zero rows
// and columns leave the size unset, as most programs then assume 24 x 80.
struct PtySize {
  unsigned short rows = 0;
  unsigned short columns = 0;
};

// A program running on a pseudo-terminal of its own (it is the session leader
// and the terminal is its controlling terminal, so Ctrl+C typed on it sends
// SIGINT). The test keeps the terminal's slave side open to read its mode.
class PtySession {
 public:
  PtySession(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, PtySize size = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // False when the program could not be started.
  bool started() const { return pid_ > 0; }

  // Reads the terminal until `text` appeared in the output; false on timeout.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits until the terminal's echo flag has the given state; false on timeout.
  bool WaitForEcho(bool on, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Whether the terminal echoes input right now.
  bool EchoOn() const;

  // Whether the terminal echoed input when it was opened, before the program
  // started and could change it.
  bool EchoOnAtStart() const { return echo_at_start_; }

  // Bytes as if typed on the keyboard ("\x03" is Ctrl+C).
  void Type(std::string_view bytes);

  // Sends a signal to the program.
  void Signal(int signal_number);

  // Waits for the program to end and returns its status as `ProgramRun` does.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything the program wrote to the terminal so far, with the carriage
  // returns the terminal adds before line feeds removed.
  std::string Output();

 private:
  void Drain();

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool echo_at_start_ = false;
  std::string raw_;
};

}  // namespace qor99::testing
