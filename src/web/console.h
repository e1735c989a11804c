// Console lines of the web service (start-up diagnostics, endpoint listing,
// access banner) on standard output.
//
// Everything goes through the terminal layer's one output path, so it keeps
// its order with the program's other console text. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qor99::web::console {

// Writes the text to standard output as it is, in as few writes as possible.
void Write(std::string_view text);

// Writes one line: the text escaped (unicode::EscapeControls), so that a
// value in it cannot end the line or move the cursor, then a line feed.
void Line(std::string_view text);

// The text as a double-quoted literal with escapes (\", \\, \n, \t, \xHH for
// other control bytes and invalid UTF-8, \u for non-printing characters), as
// diagnostic lines show values: "127.0.0.1:9990".
std::string Quote(std::string_view text);

}  // namespace qor99::web::console
