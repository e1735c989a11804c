// The process's line logger.
//
// Log lines go to standard error, each prefixed with the local date and time
// ("2024/05/17 09:03:44 ") and ended by exactly one line feed. Each line is
// written with a single write call, so lines from different threads never mix.
// Log lines carry values from outside (codes, server IDs, file names), so the
// text is escaped (unicode::EscapeControls): a value with a line feed or a
// terminal control sequence stays inside its own line and cannot show as a
// line of the program's own.
// A fatal line ends the process with exit status 1 after it is written.
//
// Dialogue, usage and other console text does not pass through here: it goes
// to standard output without prefix.
#pragma once

#include <string_view>

namespace qor99::log {

// Writes one log line: the text (without one final line feed, should it end
// with one) escaped, then a line feed.
void Print(std::string_view text);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one log line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view text);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a message of the program's own that spans lines and holds no value
// from outside (the word-list check's report): the same, but the line feeds
// inside the text are kept; everything else is escaped as above.
void PrintMultiline(std::string_view text);
[[noreturn]] void FatalMultiline(std::string_view text);

}  // namespace qor99::log
