// Diagnostic lines (--debug) and where they go.
//
// Operations that can explain their steps take a `DebugSink` and hand it one
// line at a time, without the line feed; they print nothing themselves. An
// empty sink means that debug output is off, and the operation then does not
// build its lines at all. Debug lines never carry secrets or words of a
// mnemonic: such values appear as "[redacted]".
//
// Thread safety: a sink may be called from any thread; the program's sink
// writes each line with one call.
#pragma once

#include <functional>
#include <string_view>

namespace qor99 {

// Receives one diagnostic line (without its line feed).
using DebugSink = std::function<void(std::string_view line)>;

// The program's sink for --debug: writes the line and a line feed to standard
// output and flushes it, so that the line keeps its place among the console
// text (which bypasses stdio).
DebugSink StandardOutputDebugSink();

}  // namespace qor99
