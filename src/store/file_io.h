// The file-system steps of the stores (identity files, the token database), over POSIX calls.
//
// Every failure is an `Error` whose text names the operation and the path
// ("open data/identities/x.enc.json: No such file or directory") and which
// keeps the system's error code, so callers can test it with `Error::Is`.
//
// Functions are thread-safe; a `TempFile` is used by one thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"

namespace qor99::store {

// `dir` joined with a plain `name` ("dir/name"; just `name` when `dir` is empty).
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates `path` and any missing parents with `mode`; an existing directory
// is left as it is.
Result<> MakeDirectories(const std::string& path, mode_t mode);

// Makes every existing directory of `paths` private to its owner: one open to
// its group or others (any of the mode bits 077) is changed to mode 0700, and
// a line saying so ("Directory <path> was open to group or others (mode
// 0755); made private (0700)") is returned for it. Missing directories are
// left to be created. Fails, at the first that cannot be changed, with
// "directory <path> is open to group or others (mode 0755) and cannot be made
// private: <cause>; fix it with: chmod 700 <path>".
Result<std::vector<std::string>> MakeDirectoriesPrivate(const std::vector<std::string>& paths);

// The names in a directory (without "." and ".."), unsorted.
Result<std::vector<std::string>> ReadDirectoryNames(const std::string& path);

// A file's bytes and its permission bits (0777 mask; unset when they could
// not be read). The bytes may be secret: they are read through, and kept in,
// wiping storage only.
struct FileContents {
  SecureString data;
  std::optional<mode_t> permissions;
};
Result<FileContents> ReadWholeFile(const std::string& path);
// The same, refusing a file longer than `max_size` bytes with "read <path>:
// File too large" (the system code EFBIG) before holding more than that.
Result<FileContents> ReadWholeFile(const std::string& path, size_t max_size);

// The same for a file inside a store's directory: a symbolic link is not
// followed ("open <path>: Too many levels of symbolic links", ELOOP) and
// anything but a regular file (a directory, a FIFO, a device) is refused
// with "open <path>: not a regular file" (EINVAL) before a byte is read;
// opening never waits for a writer.
Result<FileContents> ReadRegularFile(const std::string& path, size_t max_size);

// True when `dir/name` is itself a regular file (a symbolic link counts as
// what it is, not as what it points at).
bool IsRegularFileEntry(const std::string& dir, std::string_view name);

// Overwrites the file's bytes in place, first with random bytes and then with
// zeros, flushing each pass to stable storage. A file of size 0 is not
// opened. The file is not removed. Only a regular file is overwritten: a
// symbolic link is not followed and is refused like a directory or a FIFO
// ("open <path>: not a regular file", EINVAL).
Result<> OverwriteFile(const std::string& path);

// Removes a directory entry.
Result<> RemoveFile(const std::string& path);

// A new file beside the one it will replace, created with mode 0600 under a
// name that does not end in the identity-file suffix (so listings never show
// it). `Commit` renames it over its target; until then the target is
// untouched, and a TempFile that is destroyed uncommitted removes itself.
// The steps of an atomic replacement, in order.
enum class WriteStep { kCreate, kWrite, kSetMode, kSync, kRename, kSyncDirectory };

// A failed atomic replacement: the step and its system error.
struct WriteFailure {
  WriteStep step;
  Error error;
};

// Replaces the file `name` inside `dir` with `data`, so that at every moment
// (a crash included) the file holds either its old contents or all of the new
// ones: a temporary file beside it (mode 0600, see `TempFile`) receives the
// bytes and `mode`, is flushed to stable storage and renamed over `name`, and
// the directory is flushed. On failure nothing is left behind and the old file
// is untouched (unless the last step, the directory flush, failed: then the
// new file may already be in place). This is the one way files of lasting
// state are written.
std::expected<void, WriteFailure> ReplaceFileAtomically(const std::string& dir,
                                                        std::string_view name, ByteView data,
                                                        mode_t mode);

// Test seam: when set, called before each step of every replacement; an
// errno it returns makes that step fail as if the system had. A failing
// kWrite first writes half of the bytes, so a torn temporary file exists at
// the moment of failure. Pass an empty function to clear it.
void SetWriteFaultForTesting(std::function<std::optional<int>(WriteStep)> fault);

class TempFile {
 public:
  // Creates "<dir>/.<target_name>.XXXXXX".
  static Result<TempFile> Create(const std::string& dir, std::string_view target_name);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  // Writes all of `data` at the current position.
  Result<> Write(ByteView data);
  // Sets the permission bits.
  Result<> SetMode(mode_t mode);
  // Flushes the contents to stable storage, closes the file, renames it over
  // `target` (in the same directory) and flushes the directory, so that after
  // a crash `target` holds either its old or its new contents.
  Result<> Commit(const std::string& target);
  // The same, telling which step failed.
  std::expected<void, WriteFailure> CommitSteps(const std::string& target);

  const std::string& Path() const { return path_; }

 private:
  TempFile(std::string dir, std::string path, int fd)
      : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}

  std::string dir_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace qor99::store
