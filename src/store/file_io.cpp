/*
 * Reads, replaces, overwrites and removes files through POSIX calls, reporting failures with the
 * operation, the path and the errno text. A replacement goes into a temporary file in the target's
 * directory, is flushed, renamed over the target, and made durable by flushing the directory, so
 * the target name shows either the old or the new content. TempFile tracks through fd_ and
 * committed_ what its destructor must still clean up. Tests can make each step of a replacement
 * fail through a mutex-guarded fault function.
 */
#include "store/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/format.h"
#include "crypto/crypto.h"

namespace qor99::store {
namespace {

// Overwrite passes write at most this much at a time.
constexpr size_t kOverwriteChunk = 64 * 1024;

// "op path: text of errno", keeping the code.
Error systemError(std::string_view op, std::string_view path, int err) {
  // The generic category lets callers compare the code with std::errc values. For example,
  // "mkdir", "/a" and ENOTDIR give "mkdir /a: Not a directory".
  std::error_code code(err, std::generic_category());
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(code.message());
  return Error(std::move(text), code);
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another open file.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Writes all of `data` at `offset` (or at the current position when offset < 0).
bool writeAll(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    // The kernel may take fewer bytes than offered: if 4 of 10 are written, the next turn offers
    // the remaining 6, 4 bytes further on. On failure errno is left for the caller to report.
    ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

// One overwrite pass over `size` bytes from offset 0, then a flush to stable
// storage. With `random`, the bytes come from the cryptographic source;
// otherwise they are zeros.
Result<> overwritePass(int fd, const std::string& path, off_t size, bool random) {
  Bytes zeros;
  // Never smaller than a single write below: a file of 150000 bytes is written as 65536, 65536 and
  // 18928 bytes, and a file under 64 KiB gets a buffer of its own size.
  if (!random) zeros.assign(std::min<size_t>(kOverwriteChunk, static_cast<size_t>(size)), 0);
  for (off_t offset = 0; offset < size;) {
    size_t n = std::min<size_t>(kOverwriteChunk, static_cast<size_t>(size - offset));
    // Declared outside the branch because chunk points into it until the write is done.
    SecureBytes noise;
    const uint8_t* chunk = zeros.data();
    if (random) {
      Result<SecureBytes> bytes = crypto::RandomBytes(n);
      if (!bytes) return std::unexpected(bytes.error());
      noise = std::move(*bytes);
      chunk = noise.data();
    }
    if (!writeAll(fd, chunk, n, offset)) return std::unexpected(systemError("write", path, errno));
    offset += static_cast<off_t>(n);
  }
  // Each pass must reach the disk before the next begins; otherwise the zeros could replace the
  // random bytes in the page cache and only one pass would be written.
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", path, errno));
  return {};
}

// The fault seam of `ReplaceFileAtomically` (tests only). Never destroyed:
// a background writer may still save while the process exits.
struct FaultSeam {
  std::mutex mutex;
  std::function<std::optional<int>(WriteStep)> fault;
};
FaultSeam& faultSeam() {
  static FaultSeam* seam = new FaultSeam();
  return *seam;
}

std::optional<int> injectedFault(WriteStep step) {
  FaultSeam& seam = faultSeam();
  std::lock_guard lock(seam.mutex);
  // The function runs with the mutex held, so it must not call SetWriteFaultForTesting or start a
  // replacement itself; either would lock the same mutex again. No value means that the step goes
  // ahead.
  if (!seam.fault) return std::nullopt;
  return seam.fault(step);
}

// Appends what is left to read of `fd` to `data`, refusing more than
// `max_size` bytes in all. The bytes may be secret (a file of keys): they
// pass only through wiping storage.
Result<> readAll(int fd, std::string_view path, size_t max_size, SecureString& data) {
  char buffer[16384];
  // The destructor runs on each return, errors included, so the stack buffer never keeps file
  // bytes behind.
  struct Wipe {
    char* bytes;
    size_t size;
    ~Wipe() { SecureWipe(bytes, size); }
  } wipe{buffer, sizeof buffer};
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) return {};
    // Subtracting avoids the overflow that adding could cause with a huge limit, and cannot wrap
    // because data never grows past max_size. With a limit of 20000, a first read of 16384 leaves
    // 3616, so a second read of 4000 is refused. This also catches a file that grows after its
    // size was looked up.
    if (static_cast<size_t>(n) > max_size - data.size())
      return std::unexpected(systemError("read", path, EFBIG));
    data.append(buffer, static_cast<size_t>(n));
  }
}

Error notRegularFile(std::string_view path) {
  std::string text;
  text.append("open ").append(path).append(": not a regular file");
  return Error(std::move(text), std::make_error_code(std::errc::invalid_argument));
}

std::unexpected<WriteFailure> stepFailed(WriteStep step, Error error) {
  return std::unexpected(WriteFailure{step, std::move(error)});
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // An empty dir gives the bare name, which is relative to the working directory; "/a" and "/a/"
  // both give "/a/b" for "b".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Result<> MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one. A directory that exists
  // keeps its mode; new ones get mode as narrowed by the umask.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(systemError("mkdir", path, ENOTDIR));
  }
  // Parents first, as far up as needed.
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.find_last_of('/', end);
    if (slash != std::string::npos) {
      size_t parent_end = path.find_last_not_of('/', slash);
      if (parent_end != std::string::npos) {
        // For "/a/b/c/" with only "/a" present, this call gets "/a/b", which in turn calls itself
        // with "/a" and finds it. Trailing and doubled slashes are skipped, and "a" or "/a" has no
        // parent to create, which ends the recursion.
        Result<> parent = MakeDirectories(path.substr(0, parent_end + 1), mode);
        if (!parent) return parent;
      }
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(systemError("mkdir", path, err));
  }
  return {};
}

Result<std::vector<std::string>> MakeDirectoriesPrivate(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(systemError("stat", path, errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;  // reported by whatever needs it as a directory
    const unsigned mode = st.st_mode & 07777;
    // Only group and other bits matter: 0755 leaves 055 and is changed, while 0700 leaves 0 and is
    // kept.
    if ((mode & 077) == 0) continue;
    if (::chmod(path.c_str(), 0700) != 0) {
      Error cause = systemError("chmod", path, errno);
      return std::unexpected(
          Error(Sprintf("directory %s is open to group or others (mode %04o) and cannot be made "
                        "private: %s; fix it with: chmod 700 %s",
                        path.c_str(), mode, cause.Message().c_str(), path.c_str()),
                cause.Code()));
    }
    lines.push_back(
        Sprintf("Directory %s was open to group or others (mode %04o); made private "
                "(0700)",
                path.c_str(), mode));
  }
  return lines;
}

Result<std::vector<std::string>> ReadDirectoryNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(systemError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because the work in between may set it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    // The name is copied, since the next readdir may reuse the entry's storage.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Taken before closedir, which may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(systemError("readdirent", path, err));
  return names;
}

Result<FileContents> ReadWholeFile(const std::string& path) {
  // The largest size_t value, in effect no limit.
  return ReadWholeFile(path, static_cast<size_t>(-1));
}

Result<FileContents> ReadWholeFile(const std::string& path, size_t max_size) {
  // Unlike ReadRegularFile, this follows symbolic links and accepts files of other types, such as
  // pipes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FdCloser closer(fd);
  FileContents contents;
  // The permission bits come from the descriptor that is read, so they belong
  // to the very file whose bytes are returned.
  struct stat st {};
  // A failed fstat is not an error here: the permissions keep their initial value and the read
  // goes on, with readAll still enforcing the limit.
  if (::fstat(fd, &st) == 0) {
    contents.permissions = st.st_mode & 0777;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      if (static_cast<uint64_t>(st.st_size) > max_size)
        return std::unexpected(systemError("read", path, EFBIG));
      // Reserving the full size up front spares the secret text from being moved to larger buffers
      // as it grows.
      contents.data.reserve(static_cast<size_t>(st.st_size));
    }
  }
  if (Result<> read = readAll(fd, path, max_size, contents.data); !read)
    return std::unexpected(read.error());
  return contents;
}

Result<FileContents> ReadRegularFile(const std::string& path, size_t max_size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It does not change
  // how a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FdCloser closer(fd);
  struct stat st {};
  // The type and size are asked of the open descriptor, so replacing the path afterwards cannot
  // change what was checked. A symbolic link as the last component has already failed in open
  // because of O_NOFOLLOW.
  if (::fstat(fd, &st) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegularFile(path));
  if (static_cast<uint64_t>(st.st_size) > max_size)
    return std::unexpected(systemError("read", path, EFBIG));
  FileContents contents;
  contents.permissions = st.st_mode & 0777;
  contents.data.reserve(static_cast<size_t>(st.st_size));
  if (Result<> read = readAll(fd, path, max_size, contents.data); !read)
    return std::unexpected(read.error());
  return contents;
}

bool IsRegularFileEntry(const std::string& dir, std::string_view name) {
  struct stat st {};
  std::string path = JoinPath(dir, name);
  // lstat does not follow links, so a link to a regular file gives false, as does an entry that is
  // missing or cannot be examined.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<> OverwriteFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegularFile(path));
  if (st.st_size == 0) return {};
  // There is no O_TRUNC, because the passes are meant to write over the existing bytes; truncating
  // would release the old blocks unwritten. The file keeps its length and its name.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FdCloser closer(fd);
  // The entry may have been replaced between the look and the open.
  if (::fstat(fd, &st) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegularFile(path));
  if (st.st_size == 0) return {};
  Result<> random_pass = overwritePass(fd, path, st.st_size, true);
  if (!random_pass) return random_pass;
  return overwritePass(fd, path, st.st_size, false);
}

Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(systemError("remove", path, errno));
  return {};
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view target_name) {
  // The same directory as the target keeps both on one file system, which rename needs. mkostemp
  // replaces the six X characters in place, so path holds the real name afterwards.
  std::string path = JoinPath(dir, "." + std::string(target_name) + ".XXXXXX");
  // mkostemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  return TempFile(dir, std::move(path), fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      committed_(other.committed_) {
  // The moved-from object must neither close the descriptor nor delete the file, both of which now
  // belong to the new one.
  other.fd_ = -1;
  other.committed_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  // Deletes the temporary file whenever the rename did not happen, so error paths need no cleanup
  // of their own.
  if (!committed_) ::unlink(path_.c_str());
}

Result<> TempFile::Write(ByteView data) {
  // The offset of -1 means the current position, so repeated calls append.
  if (!writeAll(fd_, data.data(), data.size(), -1))
    return std::unexpected(systemError("write", path_, errno));
  return {};
}

Result<> TempFile::SetMode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return std::unexpected(systemError("chmod", path_, errno));
  return {};
}

Result<> TempFile::Commit(const std::string& target) {
  std::expected<void, WriteFailure> committed = CommitSteps(target);
  if (!committed) return std::unexpected(committed.error().error);
  return {};
}

// The failed step tells the caller what the target holds: after kSync or kRename it is unchanged,
// but after kSyncDirectory the new content is already in place and only its durability is
// uncertain.
std::expected<void, WriteFailure> TempFile::CommitSteps(const std::string& target) {
  if (std::optional<int> fault = injectedFault(WriteStep::kSync))
    return stepFailed(WriteStep::kSync, systemError("sync", path_, *fault));
  // The data must be on disk before the rename; otherwise a crash could leave the target name on
  // an empty or partial file.
  if (::fsync(fd_) != 0) return stepFailed(WriteStep::kSync, systemError("sync", path_, errno));
  int fd = fd_;
  // Cleared before the close so that the destructor does not close the number again, even if close
  // reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return stepFailed(WriteStep::kSync, systemError("close", path_, errno));
  std::optional<int> rename_fault = injectedFault(WriteStep::kRename);
  if (rename_fault || ::rename(path_.c_str(), target.c_str()) != 0) {
    return stepFailed(WriteStep::kRename,
                      systemError("rename", path_ + " " + target, rename_fault.value_or(errno)));
  }
  // Set before the directory is flushed: the temporary name is gone by now, so a later failure
  // must not make the destructor unlink it.
  committed_ = true;
  // The rename itself lives in the directory; flush that too.
  std::string dir = dir_.empty() ? "." : dir_;
  if (std::optional<int> fault = injectedFault(WriteStep::kSyncDirectory))
    return stepFailed(WriteStep::kSyncDirectory, systemError("sync", dir, *fault));
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return stepFailed(WriteStep::kSyncDirectory, systemError("open", dir, errno));
  FdCloser closer(dir_fd);
  if (::fsync(dir_fd) != 0)
    return stepFailed(WriteStep::kSyncDirectory, systemError("sync", dir, errno));
  return {};
}

std::expected<void, WriteFailure> ReplaceFileAtomically(const std::string& dir,
                                                        std::string_view name, ByteView data,
                                                        mode_t mode) {
  // The faults come in the order of the real steps, each tested just before its step, so an
  // injected failure leaves the state that a real one would.
  if (std::optional<int> fault = injectedFault(WriteStep::kCreate))
    return stepFailed(WriteStep::kCreate, systemError("open", JoinPath(dir, name), *fault));
  Result<TempFile> temp = TempFile::Create(dir, name);
  if (!temp) return stepFailed(WriteStep::kCreate, temp.error());
  // Half of the data is written first to imitate a disk that fills up: 101 bytes leave 50 in the
  // temporary file, which the destructor of temp then removes.
  if (std::optional<int> fault = injectedFault(WriteStep::kWrite)) {
    (void)temp->Write(data.first(data.size() / 2));
    return stepFailed(WriteStep::kWrite, systemError("write", temp->Path(), *fault));
  }
  if (Result<> written = temp->Write(data); !written)
    return stepFailed(WriteStep::kWrite, written.error());
  // The temporary file is created 0600 already; set the mode anyway so the
  // result does not depend on how it was created.
  if (std::optional<int> fault = injectedFault(WriteStep::kSetMode))
    return stepFailed(WriteStep::kSetMode, systemError("chmod", temp->Path(), *fault));
  // Done before the rename, so the file never appears under its final name with another mode.
  // fchmod ignores the umask, so mode applies exactly.
  if (Result<> set = temp->SetMode(mode); !set) return stepFailed(WriteStep::kSetMode, set.error());
  return temp->CommitSteps(JoinPath(dir, name));
}

void SetWriteFaultForTesting(std::function<std::optional<int>(WriteStep)> fault) {
  FaultSeam& seam = faultSeam();
  std::lock_guard lock(seam.mutex);
  // An empty function turns injection off again.
  seam.fault = std::move(fault);
}

}  // namespace qor99::store
