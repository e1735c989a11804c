// What the terminal allows, and the terminal mode of standard input.
//
// `Init` decides once whether colours and screen control may be used: only
// when standard output is a terminal and TERM is set, non-empty and not "dumb".
// TERM is the only environment variable the program reads. `SaveState` records
// the mode of standard input so that `RestoreState` (and with it `Reset`, also
// from the interrupt handler) can put the terminal back as it was found, with
// echo on after an interrupted hidden read.
//
// Thread safety: `Init` and `SaveState` run once during start-up, before any
// other thread exists; everything else may then be called from any thread.
#pragma once

namespace qor99::terminal {

// Decides colorEnabled and altScreenEnabled from standard output and TERM.
void Init();

// The same decision from given facts (`term` is null when TERM is unset). The
// program calls it once through `Init`; tests call it to choose a mode.
void InitWith(bool stdout_is_terminal, const char* term);

// Whether coloured output and screen control sequences may be written.
bool ColorEnabled();

// Whether the alternate screen may be used (set together with colours).
bool AltScreenEnabled();

// Records the terminal mode of standard input; does nothing when standard
// input is not a terminal or its mode cannot be read.
void SaveState();

// Puts standard input back into the recorded mode; does nothing when no mode
// was recorded or standard input is no longer a terminal.
void RestoreState();

// Rows assumed when the terminal does not say how many it has.
inline constexpr int kDefaultScreenRows = 24;

// The number of rows of the terminal on standard output, asked afresh on each
// call (the window may have been resized); `kDefaultScreenRows` when standard
// output is not a terminal or does not report its size.
int ScreenRows();

// Discards input typed on the terminal but not read yet (a half-typed secret),
// so that it is neither echoed once echo is back nor read by the shell after
// the program ends. Does nothing when standard input is not a terminal.
void DiscardPendingInput();

}  // namespace qor99::terminal
