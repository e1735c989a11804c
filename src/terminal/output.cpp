#include "terminal/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "terminal/colors.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void Write(std::string_view text) {
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, text);
}

void WriteError(std::string_view text) {
  std::fflush(stderr);
  writeAll(STDERR_FILENO, text);
}

std::string stripANSI(std::string_view text) {
  // Byte by byte is the same as character by character here: the bytes of a
  // multi-byte UTF-8 character are never ASCII letters or escapes.
  std::string out;
  out.reserve(text.size());
  bool in_sequence = false;
  for (char c : text) {
    if (in_sequence) {
      if (isAsciiLetter(c)) in_sequence = false;
    } else if (c == '\033') {
      in_sequence = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void WriteString(std::string_view text) {
  if (ColorEnabled()) {
    Write(text);
  } else {
    Write(stripANSI(text));
  }
}

std::string Colored(std::string_view text, std::string_view color) {
  if (!ColorEnabled()) return std::string(text);
  std::string span;
  span.reserve(color.size() + text.size() + kReset.size());
  span.append(color).append(text).append(kReset);
  return span;
}

void PrintColored(std::string_view text, std::string_view color) { Write(Colored(text, color)); }

}  // namespace qor99::terminal
