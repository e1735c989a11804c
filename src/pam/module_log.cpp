/*
 * Cleans each log line, then sends it to syslog when no file path is set, or else to a file that
 * is opened, appended to and closed again for each line. If opening or writing fails, the line
 * goes to syslog, so after a write that broke off halfway the event can show up in both.
 */
#include "pam/module_log.h"

#include <fcntl.h>
#include <security/pam_ext.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/format.h"

namespace qor99::pam {
namespace {

constexpr size_t kMaxLineBytes = 1024;

std::string oneLine(std::string_view text) {
  std::string line;
  // The cut counts bytes, so it can split a UTF-8 character. Bytes from 0x80 up pass unchanged.
  for (char c : text.substr(0, kMaxLineBytes)) {
    auto byte = static_cast<unsigned char>(c);
    line += (byte < 0x20 || byte == 0x7f) ? '?' : c;
  }
  return line;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write has written nothing and is tried again; a short write goes on with what
    // is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void ModuleLog::Write(int priority, std::string_view text) {
  std::string line = oneLine(text);
  if (file_.empty()) {
    toSyslog(priority, line);
    return;
  }
  const void* item = nullptr;
  std::string service = "?";
  if (pam_get_item(pamh_, PAM_SERVICE, &item) == PAM_SUCCESS && item != nullptr) {
    service = oneLine(static_cast<const char*>(item));
  }
  char stamp[32] = {};
  time_t now = ::time(nullptr);
  struct tm utc {};
  if (::gmtime_r(&now, &utc) != nullptr)
    ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The form of a syslog line, with the process ID a reader may need.
  std::string record = Sprintf("%s pam_qor99(%s:auth)[%ld]: %s\n", stamp, service.c_str(),
                               static_cast<long>(::getpid()), line.c_str());
  // O_APPEND puts each write at the current end of the file, so processes that share the log do
  // not overwrite each other.
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  0600);
  bool written = fd >= 0 && writeAll(fd, record);
  if (fd >= 0) ::close(fd);
  if (!written) toSyslog(priority, line);
}

void ModuleLog::toSyslog(int priority, const std::string& line) {
  // The line goes in as an argument of "%s", since a '%' in a user name would otherwise act as a
  // format directive.
  pam_syslog(pamh_, LOG_AUTHPRIV | priority, "%s", line.c_str());
}

}  // namespace qor99::pam
