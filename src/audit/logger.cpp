#include "audit/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/format.h"
#include "common/time_format.h"
#include "common/unicode.h"

namespace qor99::audit {
namespace {

Error pathError(const char* operation, const std::string& path, int err) {
  Error cause = Error::FromErrno(err);
  return Error(Sprintf("%s %s: %s", operation, path.c_str(), cause.Message().c_str()),
               cause.Code());
}

// Creates `path` and its missing parents, each with mode 0700. An existing
// directory is fine; anything else in the way is an error.
Result<> makeDirectories(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(pathError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Result<> parent = makeDirectories(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Another event may have created it in the meantime.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(pathError("mkdir", path, err));
  }
  return {};
}

void writeToStandardError(std::string_view text) {
  // One write, so concurrent events do not mix; a short write to a console is
  // not worth retrying for an audit copy.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

Logger::Logger(bool enabled, std::string directory)
    : enabled_(enabled), directory_(std::move(directory)) {}

void Logger::LogSystemEvent(std::string_view event_type, std::string_view message,
                            std::string_view details) const {
  if (!enabled_) return;
  std::string line;
  line.append("[").append(FormatLocalRfc3339(std::time(nullptr))).append("] ");
  line.append(unicode::EscapeControls(event_type))
      .append(": ")
      .append(unicode::EscapeControls(message));
  line.append(" - ").append(unicode::EscapeControls(details));
  writeToStandardError(line + "\n");
  if (Result<> written = writeToFile(line); !written) {
    writeToStandardError("Failed to write audit log: " + written.error().Message() + "\n");
  }
}

void Logger::LogAPIEvent(std::string_view path, std::string_view method,
                         std::string_view client_address, int status) const {
  if (!enabled_) return;
  std::string message;
  message.append(method).append(" ").append(path).append(" from ").append(client_address);
  LogSystemEvent("API", message, Sprintf("Status: %d", status));
}

Result<> Logger::writeToFile(std::string_view line) const {
  if (Result<> made = makeDirectories(directory_); !made) {
    return Wrap("failed to create log directory", made.error());
  }
  std::string path = directory_ + "/" + std::string(kLogFileName);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  std::string record(line);
  record.push_back('\n');
  ssize_t written = ::write(fd, record.data(), record.size());
  int err = errno;
  ::close(fd);  // an error on close is of no use to the caller
  if (written < 0) return std::unexpected(pathError("write", path, err));
  if (static_cast<size_t>(written) != record.size())
    return Fail(Sprintf("write %s: short write", path.c_str()));
  return {};
}

}  // namespace qor99::audit
