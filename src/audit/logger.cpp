#include "audit/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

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

struct Logger::File {
  std::mutex mutex;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;

  void Close() {
    if (fd >= 0) ::close(fd);  // an error on close is of no use to the caller
    fd = -1;
  }
};

Logger::Logger(bool enabled, std::string directory)
    : enabled_(enabled),
      directory_(std::move(directory)),
      path_(directory_ + "/" + std::string(kLogFileName)),
      file_(std::make_unique<File>()) {}

Logger::~Logger() { file_->Close(); }

Result<> Logger::Close() const {
  std::lock_guard lock(file_->mutex);
  file_->Close();
  return {};
}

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
  std::string record(line);
  record.push_back('\n');
  std::lock_guard lock(file_->mutex);
  File& file = *file_;
  if (file.fd >= 0) {
    // Removed or moved away (rotated) since it was opened: a new file.
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0 || named.st_dev != file.device ||
        named.st_ino != file.inode)
      file.Close();
  }
  if (file.fd < 0) {
    if (Result<> made = makeDirectories(directory_); !made) {
      return Wrap("failed to create log directory", made.error());
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(pathError("open", path_, errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(pathError("stat", path_, err));
    }
    file.fd = fd;
    file.device = opened.st_dev;
    file.inode = opened.st_ino;
  }
  ssize_t written = ::write(file.fd, record.data(), record.size());
  int err = errno;
  if (written < 0 || static_cast<size_t>(written) != record.size()) {
    file.Close();  // the next event starts afresh
    if (written < 0) return std::unexpected(pathError("write", path_, err));
    return Fail(Sprintf("write %s: short write", path_.c_str()));
  }
  return {};
}

}  // namespace qor99::audit
