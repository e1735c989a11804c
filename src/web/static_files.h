// The static front-end files under "/static/": their content types and the
// one form of the Range header they honour.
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
#include <string_view>

namespace qor99::web {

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

}  // namespace qor99::web
