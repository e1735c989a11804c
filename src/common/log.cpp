/*
 * Each public call builds its whole output in one string, timestamp first, and hands it to
 * writeAll once; the formatting and fatal calls are thin layers over Print and PrintMultiline.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/format.h"
#include "common/unicode.h"

namespace qor99::log {
namespace {

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the local struct, so threads logging at once share no static buffer, as they would with
  // localtime.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    // write may take only part of the data; the next pass sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Print(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = timestamp();
  line.append(unicode::EscapeControls(text));
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void PrintMultiline(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = timestamp();
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    // Without a further line feed `end` is npos and substr clamps the huge length to the text's
    // end: "a\nb" yields "a", then "b", with the timestamp before "a" only.
    line.append(unicode::EscapeControls(text.substr(start, end - start)));
    line.push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  writeAll(STDERR_FILENO, line);
}

void FatalMultiline(std::string_view text) {
  PrintMultiline(text);
  std::exit(1);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  Print(text);
}

void Fatal(std::string_view text) {
  Print(text);
  std::exit(1);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  Fatal(text);
}

}  // namespace qor99::log
