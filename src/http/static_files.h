// Static files: the file a path names under a prefix, content types, and the
// one form of the Range header honoured.
//
// A request with a Range header naming one satisfiable byte range
// ("bytes=0-99", "bytes=100-", "bytes=-50") gets 206 with that part and a
// "Content-Range" header; any other Range header (several ranges, an
// unsatisfiable or malformed one) is ignored and the whole file is sent with
// 200. Several ranges are never expanded, so a request cannot make a reply
// larger than the file.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qor99::http {

// A part of a file: `first` to `last`, both included.
struct ByteRange {
  size_t first = 0;
  size_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// The one range a Range header asks of a file of `size` bytes, or nothing
// when the header is to be ignored (see above). A last position beyond the
// file is cut to its end.
std::optional<ByteRange> SingleRange(std::string_view header, size_t size);

// The content type of a static file, by the ending of its name.
const char* ContentTypeFor(std::string_view name);

// The file name `path` asks for below `prefix` ("/static/"): what follows the
// prefix, or nothing when it is empty or a segment of it is "..".
std::optional<std::string_view> StaticFileName(std::string_view path, std::string_view prefix);

// Answers with the file `name` holding `bytes`: 200 with the whole file and
// its content type, or 206 with the one range a GET or HEAD asked for.
void SendFile(const HTTPRequest& http, Response& response, std::string bytes,
              std::string_view name);

}  // namespace qor99::http
