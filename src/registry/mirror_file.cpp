#include "registry/mirror_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/log.h"
#include "store/file_io.h"

namespace qor99::registry {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

// "20261215T064716Z": the time a file was moved aside, fit for a file name.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

MirrorFile::MirrorFile(Names names, size_t max_size, Console console)
    : names_(std::move(names)),
      max_size_(max_size),
      console_(std::move(console)),
      path_(store::JoinPath(names_.directory, names_.file)) {}

void MirrorFile::print(std::string_view line) const {
  if (console_) {
    console_(line);
  } else {
    log::Print(line);
  }
}

// Removes the temporary files of writers that never finished (a crash
// between creating one and renaming it). They may hold key material, so
// their bytes are overwritten first.
void MirrorFile::removeStaleTemporaries() {
  Result<std::vector<std::string>> entries = store::ReadDirectoryNames(names_.directory);
  if (!entries) return;
  const std::string prefix = "." + names_.file + ".";
  constexpr size_t kUniqueSuffix = 6;  // the XXXXXX of the temporary name
  for (const std::string& entry : *entries) {
    if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kUniqueSuffix) continue;
    std::string path = store::JoinPath(names_.directory, entry);
    (void)store::OverwriteFile(path);  // best effort: the removal follows either way
    (void)store::RemoveFile(path);     // what cannot be removed is tried again next start
  }
}

std::optional<SecureString> MirrorFile::Read() {
  removeStaleTemporaries();
  Result<store::FileContents> contents = store::ReadRegularFile(path_, max_size_);
  if (!contents) {
    if (contents.error().Is(std::errc::no_such_file_or_directory)) return std::nullopt;
    print("Warning: Failed to load " + names_.what + ": " + contents.error().Message());
    std::lock_guard lock(mutex_);
    unreadable_ = true;
    return std::nullopt;
  }
  return std::move(contents->data);
}

void MirrorFile::Damaged(std::string_view error) {
  print("Warning: Failed to parse " + names_.what + ": " + std::string(error));
  std::lock_guard lock(mutex_);
  unreadable_ = true;
}

bool MirrorFile::moveUnreadableAside() {
  std::string base = path_ + ".unreadable-" + utcStamp();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      print("⚠️ Unreadable " + names_.noun + " file moved aside to " + aside);
      return true;
    }
    int err = errno;
    if (err == ENOENT) return true;  // gone meanwhile: nothing to protect
    if (err != EEXIST) {
      print("Error writing " + names_.noun +
            " file: cannot move the unreadable file aside: " + Error::FromErrno(err).Message());
      return false;
    }
  }
  print("Error writing " + names_.noun +
        " file: cannot move the unreadable file aside: no free name");
  return false;
}

bool MirrorFile::Write(uint64_t sequence,
                       const std::function<std::optional<SecureString>()>& render) {
  std::lock_guard lock(mutex_);
  if (sequence <= written_sequence_) return true;
  std::optional<SecureString> text = render();
  if (!text) return false;

  if (Result<> made = store::MakeDirectories(names_.directory, kDirectoryMode); !made) {
    print("Error creating " + names_.noun + " directory: " + made.error().Message());
    return false;
  }
  if (unreadable_) {
    if (!moveUnreadableAside()) return false;
    unreadable_ = false;
  }
  std::expected<void, store::WriteFailure> written =
      store::ReplaceFileAtomically(names_.directory, names_.file, AsBytes(*text), kFileMode);
  if (!written) {
    print("Error writing " + names_.noun + " file: " + written.error().error.Message());
    // The new file is in place when only the directory flush failed.
    if (written.error().step == store::WriteStep::kSyncDirectory) written_sequence_ = sequence;
    return false;
  }
  written_sequence_ = sequence;
  return true;
}

}  // namespace qor99::registry
