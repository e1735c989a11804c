#include "common/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/format.h"

namespace qor99::log {
namespace {

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Print(std::string_view text) {
  std::string line = timestamp();
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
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
