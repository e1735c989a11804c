// The web service's audit log: one line per event, for operators.
//
// Each event becomes the line
//     [2026-03-01T09:15:02+01:00] API: POST /api/generate-with-proof from 192.0.2.7 - Status: 200
// (local time in RFC 3339 to the second, "Z" when the zone is UTC; then the
// event type, the message and the details). The line is written to standard
// error first and then appended to ./log/qor99/audit.log, so a failing file
// still leaves the console record. The directory is created with mode 0700
// and the file with mode 0600 when absent; an existing file keeps its mode and
// is only ever appended to. The file stays open between events: each event
// first checks that the path still names the open file (one stat) and opens
// it anew when it was removed or moved away (log rotation), so a log file
// removed or moved while the service runs is recreated at the next event;
// after a failure the next event opens it anew too. A failed append prints
// "Failed to write audit log: <cause>" on standard error and is otherwise
// ignored: auditing never fails a request.
//
// One event is always one line, and it shows what it holds. Messages and
// details often carry request data (paths, user names, server names), so the
// event type, message and details are escaped (unicode::EscapeControls): a
// line feed is written as the two characters \n, every other control
// character (0x00-0x1F and 0x7F) and every byte that is not UTF-8 as \xHH
// with two lower-case hex digits, the C1 controls, the line separators and
// the bidirectional formatting characters as \uHHHH. Other bytes,
// backslashes included, are written as they are.
//
// Thread safety: a Logger may be used from any number of threads at once.
// Each event goes out as one write to standard error and one append-mode write
// of the whole line to the file, so lines of concurrent events never mix; the
// file's check and write happen under the logger's lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qor99::audit {

// Where the service keeps its audit log, relative to the working directory.
inline constexpr std::string_view kLogDirectory = "./log/qor99";
inline constexpr std::string_view kLogFileName = "audit.log";

class Logger {
 public:
  // A logger that writes events when `enabled` (the web service's is always
  // enabled); a disabled logger does nothing at all. `directory` is where
  // audit.log lives; it is created with its missing parents.
  explicit Logger(bool enabled, std::string directory = std::string(kLogDirectory));
  // Closes the file.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Records one event: builds the line, writes it to standard error, appends
  // it to the file. Never fails towards the caller.
  void LogSystemEvent(std::string_view event_type, std::string_view message,
                      std::string_view details) const;

  // Records an HTTP request as event "API" with message "<method> <path> from
  // <client address>" and details "Status: <status>".
  void LogAPIEvent(std::string_view path, std::string_view method, std::string_view client_address,
                   int status) const;

  // Closes the file (a later event opens it again); always succeeds.
  Result<> Close() const;

  bool Enabled() const { return enabled_; }
  const std::string& Directory() const { return directory_; }

 private:
  // Appends the line plus a line feed in one write, to the open file if the
  // path still names it, else after creating the directory if needed and
  // opening the file. Fails with "failed to create log directory: <cause>",
  // the open error, or the write error.
  Result<> writeToFile(std::string_view line) const;

  bool enabled_;
  std::string directory_;
  std::string path_;
  // The open file, under its lock.
  struct File;
  std::unique_ptr<File> file_;
};

}  // namespace qor99::audit
