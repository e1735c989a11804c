// "export-console FILE": writes the offline console (one HTML file that
// derives the console's words in the browser without any request) to a file
// and prints its size and SHA-256, so that a saved copy can be checked
// against the one published beside a release.
//
// Runs on the main thread; asks for no secret and derives nothing.
#pragma once

#include <string>
#include <string_view>

namespace qor99::cli {

// Writes `page` to `file` (replacing it atomically, mode 0644) and prints
// "✅ Offline console v<version> written to <file> (<n> bytes)" and
// "📋 SHA-256: <64 hex digits>". Returns 0, or 1 after one red line:
// "❌ export-console needs a file name" for an empty name or a directory
// path, "❌ Cannot write <file>: <cause>" when writing fails, "❌ The offline
// console is not built into this program" when `page` is empty.
int ExportConsole(const std::string& file, std::string_view page);

}  // namespace qor99::cli
