// A QR code drawn in text, for a terminal: Debian's libqrencode makes the
// symbol (byte mode, error correction level L, the smallest version that
// holds the text) and each line of text shows two rows of modules with the
// Unicode half blocks "▀", "▄", "█" and the blank.
//
// The light modules are the drawn ones, so the code reads right on the usual
// terminal with light text on a dark background; the quiet zone around the
// symbol is drawn light as well. Every line has the same width: the symbol's
// size plus twice the quiet zone, in columns.
//
// Pure functions; thread-safe (libqrencode is, for encoding).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qor99::pam {

// Width of the light border around the symbol, in modules.
inline constexpr int kQuietZone = 2;

// The lines of the QR code of `text`. Errors: "QR code: the text is empty",
// "QR code: <text of libqrencode's failure>" (for example a text too long for
// any version).
Result<std::vector<std::string>> DrawQRCode(std::string_view text);

}  // namespace qor99::pam
