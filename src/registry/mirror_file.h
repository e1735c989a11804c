// The file that mirrors an in-memory store of the registry: one JSON file in
// a directory of its own (data/qor99/tokens.json, data/qor99/registry.json),
// read once at start and replaced whole at every save.
//
// Reading never blocks and never follows a link: the file is opened without
// waiting (a FIFO in its place does not hang the start) and read only when it
// is a regular file of at most the given size; anything else counts as an
// unreadable file. Reading also removes (after overwriting) the temporary
// files a crashed writer left beside the file.
//
// Writing replaces the file atomically (store::ReplaceFileAtomically): a
// crash at any moment leaves the old or the new file, whole; the file is
// always mode 0600 and a missing directory is created with mode 0700. Each
// write carries a sequence number, and one older than a write already made
// is dropped, so the file only ever moves forward. A file that was found
// unreadable or damaged at start is never overwritten: the first write moves
// it aside to "<name>.unreadable-<UTC time>" (and says so on the console).
//
// Console lines (through the given sink), `what` being "tokens" or
// "registry" and `noun` "token" or "registry":
//   "Warning: Failed to load <what>: <error>", "Warning: Failed to parse
//   <what>: <error>", "Error creating <noun> directory: <error>", "Error
//   writing <noun> file: <error>", "⚠️ Unreadable <noun> file moved aside to
//   <path>".
//
// Thread safety: every member function may be called from any thread; writes
// are serialised by the file's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/secure.h"

namespace qor99::registry {

class MirrorFile {
 public:
  using Console = std::function<void(std::string_view)>;

  struct Names {
    std::string directory;  // where the file lives
    std::string file;       // "tokens.json"
    std::string what;       // "tokens": in the load and parse warnings
    std::string noun;       // "token": in the directory, write and move-aside lines
  };

  MirrorFile(Names names, size_t max_size, Console console);
  MirrorFile(const MirrorFile&) = delete;
  MirrorFile& operator=(const MirrorFile&) = delete;

  // The file's text, or nothing: when it does not exist (silently), or when
  // it cannot be read ("Warning: Failed to load ...", and the file is kept
  // from being overwritten).
  std::optional<SecureString> Read();

  // For a text `Read` gave that does not parse: prints "Warning: Failed to
  // parse <what>: <error>" and keeps the file from being overwritten.
  void Damaged(std::string_view error);

  // Writes the text `render` gives as the file, unless a write with a newer
  // `sequence` has been made (true then, without calling `render`). `render`
  // runs under the file's lock and may fail (nothing: it has printed why).
  // True when the file holds this sequence's text or a newer one.
  bool Write(uint64_t sequence, const std::function<std::optional<SecureString>()>& render);

  // <directory>/<file>
  const std::string& Path() const { return path_; }
  const Names& Naming() const { return names_; }

 private:
  bool moveUnreadableAside();
  void removeStaleTemporaries();
  void print(std::string_view line) const;

  const Names names_;
  const size_t max_size_;
  const Console console_;
  const std::string path_;

  std::mutex mutex_;
  uint64_t written_sequence_ = 0;
  bool unreadable_ = false;
};

}  // namespace qor99::registry
