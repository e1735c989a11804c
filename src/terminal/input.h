// Reading input lines from standard input, visible or hidden.
//
// Both reads take one byte at a time from file descriptor 0 up to and
// including the next line feed (or the end of input), so nothing typed ahead
// is kept back for a later read, by this layer or by anyone else reading
// standard input. Lines are returned in Unicode NFKD form, the form in which
// the derivation engine takes secrets, in a SecureString because they may be
// secrets or mnemonics.
//
// Thread safety: one reader at a time; the terminal mode changes made by
// `ReadPassword` are undone by `Reset` (screen.h) if the process is interrupted.
#pragma once

#include "common/error.h"
#include "common/secure.h"

namespace qor99::terminal {

// One visible line without leading and trailing white space, in NFKD form. A
// read error or the end of input ends the line; what was read so far counts.
SecureString ReadLine();

// The raw bytes of one line read with echo switched off (echo comes back after
// the read); nothing is written and the text is not normalised. Fails with the
// system's reason when standard input is not a terminal whose mode can be set.
// An end of input (Ctrl+D) ends the line like a line feed.
Result<SecureString> ReadHiddenLine();

// One line read with echo switched off (echo comes back after the read), then a
// line feed is written. The line is returned in NFKD form without trimming and
// the terminal is set back to the mode saved at start-up. When standard input
// is not a terminal, the result of `ReadLine` is returned instead.
SecureString ReadPassword();

// What `ReadPassword` read, and whether the line as typed has other forms
// (common/secret_forms.h: white space at either end, or an NFKD form that
// differs), in which other surfaces of the program would read it.
struct PasswordAnswer {
  SecureString text;
  bool has_other_forms = false;
};
PasswordAnswer ReadPasswordAnswer();

}  // namespace qor99::terminal
