// Static files: names under a prefix, content types and byte ranges.
#include "http/static_files.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "common/format.h"
#include "http/reply.h"

namespace qor99::http {
namespace {

// True when a segment of the name is "..".
bool climbsUp(std::string_view name) {
  size_t start = 0;
  // The bound is inclusive so that the last segment, even an empty one after a trailing slash,
  // still gets its turn; it sets `start` to size + 1, which ends the loop. Whole segments are
  // compared, so "a/../b" is caught while "a..b" passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal position: digits only, no sign, no overflow.
std::optional<size_t> position(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  size_t value = 0;
  // The digits are already checked, so what can still fail here is a number too large for
  // `size_t`; it yields nothing rather than a wrapped value.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

}  // namespace

std::optional<ByteRange> SingleRange(std::string_view header, size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  header = trimBlanks(header);
  if (header.size() < kUnit.size()) return {};
  // The unit is matched without regard to case, so "Bytes=0-99" is accepted too.
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return {};
  }
  std::string_view ranges = trimBlanks(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return {};  // several ranges: ignored
  size_t dash = ranges.find('-');
  // An empty file has no last byte: `size - 1` below would wrap around.
  if (dash == std::string_view::npos || size == 0) return {};
  std::string_view from = trimBlanks(ranges.substr(0, dash));
  std::string_view to = trimBlanks(ranges.substr(dash + 1));
  if (from.empty()) {
    // The last n bytes.
    std::optional<size_t> suffix = position(to);
    if (!suffix || *suffix == 0) return {};
    // For 200 bytes "-50" gives 150 to 199; "-500" is cut to the whole file, 0 to 199, instead of
    // wrapping below zero.
    return ByteRange{size - std::min(*suffix, size), size - 1};
  }
  std::optional<size_t> first = position(from);
  // From here on `first` is at most `size - 1`, which both returns below rely on.
  if (!first || *first >= size) return {};
  if (to.empty()) return ByteRange{*first, size - 1};
  std::optional<size_t> last = position(to);
  if (!last || *last < *first) return {};
  // Cutting the end cannot put it before `first`: "150-999" of 200 bytes becomes 150 to 199.
  return ByteRange{*first, std::min(*last, size - 1)};
}

const char* ContentTypeFor(std::string_view name) {
  // Endings are compared case-sensitively, so "A.PNG" is served as text/plain.
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "text/plain";
}

std::optional<std::string_view> StaticFileName(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return {};
  std::string_view name = path.substr(prefix.size());
  if (name.empty() || climbsUp(name)) return {};
  // The result is a view into `path` and is valid only as long as the text behind it.
  return name;
}

void SendFile(const HTTPRequest& http, Response& response, std::string bytes,
              std::string_view name) {
  const std::string& method = http.method;
  std::optional<ByteRange> range;
  if ((method == "GET" || method == "HEAD") && http.HasHeader("Range"))
    range = SingleRange(http.GetHeaderValue("Range"), bytes.size());
  if (range) {
    response.status = 206;
    response.SetHeader("Content-Range",
                       Sprintf("bytes %zu-%zu/%zu", range->first, range->last, bytes.size()));
    // Both ends are included, hence the + 1: 0 to 99 is 100 bytes.
    response.SetContent(bytes.substr(range->first, range->last - range->first + 1),
                        ContentTypeFor(name));
    return;
  }
  response.status = 200;
  response.SetContent(std::move(bytes), ContentTypeFor(name));
}

}  // namespace qor99::http
