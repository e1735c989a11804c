/*
 * Opens a file by path, judges it through the open descriptor, then either reads it whole under a
 * size limit or just reports the verdict. Both public functions go through openChecked, which
 * hands over a descriptor only when its checks pass; the caller must then close it on each way
 * out. Error texts start with the path.
 */
#include "pam/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/format.h"

namespace qor99::pam {
namespace {

// A nonzero err supplies both text and code, and what is ignored; with zero, what is the text and
// the code stays empty.
Error fileError(const std::string& path, std::string_view what, int err = 0) {
  std::error_code code;
  std::string text = path + ": ";
  if (err != 0) {
    code = std::error_code(err, std::generic_category());
    text += code.message();
  } else {
    text.append(what);
  }
  return Error(std::move(text), code);
}

// Opens `path` for reading and checks its owner and mode on the open file, so
// that what is checked is what is read.
Result<int> openChecked(const std::string& path, uid_t owner) {
  // O_NONBLOCK: opening a FIFO planted at the path must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fileError(path, "", errno));
  struct stat info {};
  Error refused;
  if (::fstat(fd, &info) != 0) {
    refused = fileError(path, "", errno);
  } else if (!S_ISREG(info.st_mode)) {
    refused = fileError(path, "not a regular file", 0);
  } else if (info.st_uid != owner) {
    refused = fileError(path,
                        owner == 0 ? std::string("not owned by root")
                                   : Sprintf("not owned by uid %u", static_cast<unsigned>(owner)),
                        0);
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Mode 0644 gives 0 under this mask and passes; 0664 leaves 020 and ends here.
    refused = fileError(path, "writable by group or others", 0);
  } else {
    return fd;
  }
  ::close(fd);
  return std::unexpected(refused);
}

}  // namespace

Result<std::string> ReadTrustedFile(const std::string& path, size_t max_size, uid_t owner) {
  Result<int> fd = openChecked(path, owner);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      int err = errno;
      ::close(*fd);
      return std::unexpected(fileError(path, "", err));
    }
    if (n == 0) break;
    // Tested before the append, so exactly max_size bytes pass: with a limit of 5000, reads of
    // 4096 and 904 are kept, 4096 and 905 refused.
    if (text.size() + static_cast<size_t>(n) > max_size) {
      ::close(*fd);
      return std::unexpected(fileError(path, Sprintf("larger than %zu bytes", max_size), 0));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(*fd);
  return text;
}

Result<> CheckTrustedFile(const std::string& path, uid_t owner) {
  Result<int> fd = openChecked(path, owner);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return {};
}

}  // namespace qor99::pam
