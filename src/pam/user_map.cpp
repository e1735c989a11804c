/*
 * Looks up one local account in the text of a mapping file. The text is cut into lines, each line
 * loses its comment and is split into words, and the second word must pass the username check. The
 * scan goes on to the last line even after a match, and the first bad line ends it with an error
 * that carries its line number.
 */
#include "pam/user_map.h"

#include <set>
#include <vector>

#include "common/format.h"

namespace qor99::pam {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) found.push_back(line.substr(start, i - start));
  }
  return found;
}

}  // namespace

bool IsQOR99Username(std::string_view username) {
  if (username.empty() || username.size() > kMaxUsernameBytes) return false;
  for (char c : username) {
    auto byte = static_cast<unsigned char>(c);
    // Through unsigned char, UTF-8 bytes from 0x80 up pass; as a signed char they would be
    // negative and fail the first test.
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return username.find(':') != std::string_view::npos && username.ends_with(".kavo");
}

Result<std::optional<std::string>> FindMappedUsername(std::string_view text,
                                                      std::string_view local_user) {
  std::optional<std::string> mapped;
  std::set<std::string, std::less<>> seen;
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    // The cut comes before the split, so a "#" inside a username also ends the line: "alice
    // a:b#c.kavo" becomes "alice a:b", refused for lacking the suffix.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields = words(line);
    if (fields.empty()) continue;
    if (fields.size() != 2) {
      return Fail(Sprintf("line %d: expected a local user and a QOR-99 username", number));
    }
    if (!IsQOR99Username(fields[1])) {
      return Fail(Sprintf(
          "line %d: \"%s\" is not a QOR-99 username (firstname.lastname:word1-word2-word3.kavo)",
          number, std::string(fields[1].substr(0, 64)).c_str()));
    }
    if (!seen.emplace(fields[0]).second) {
      return Fail(Sprintf("line %d: local user \"%s\" is mapped twice", number,
                          std::string(fields[0].substr(0, 64)).c_str()));
    }
    // No early return here, since later lines must still be checked.
    if (fields[0] == local_user) mapped = std::string(fields[1]);
  }
  return mapped;
}

}  // namespace qor99::pam
