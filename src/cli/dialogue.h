// The building blocks of the command-line dialogue.
//
// Every command prints through these, so that rules, title blocks, prompts,
// failure lines and number entry look the same everywhere. All text goes to
// standard output through the terminal layer; reads come from standard input.
// A command that fails prints one red line and returns `kExitFailure`, which
// the session hands back to the entry point as the exit status.
//
// Thread safety: the dialogue runs on the main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secure.h"

namespace qor99::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// One line feed: ends the current line, or leaves an empty one.
void LineFeed();

// The rule: a line of 69 "═".
void PrintRule();

// The banner of `mode`, a line feed, the title in cyan, a line feed, the rule,
// a line feed.
void PrintTitleBlock(std::string_view mode, std::string_view title);

// The title for `mode`: the template's one %s becomes "QOR99" or "BIP39".
std::string ModeTitle(std::string_view mode, const char* title_template);

// The mode in capitals: "QOR99" for "qor99", "BIP39" for "bip39".
std::string UpperMode(std::string_view mode);

// The text in red, then a line feed; returns kExitFailure.
int FailLine(std::string_view text);

// The text in yellow (no line feed): the prompt before a read.
void Prompt(std::string_view text);

// The number at the start of a line: an optional sign and decimal digits,
// after leading blanks, up to the first other character ("12abc" is 12).
// Nothing when there is no digit or the number does not fit 64 bits.
std::optional<int64_t> ScanNumber(std::string_view line);

// Number entry: one visible line; an empty line or one without a number at
// its start keeps `fallback`.
int64_t ReadNumber(int64_t fallback);

// The master secret and passphrase a deriving command asks for.
struct Credentials {
  SecureString secret;
  SecureString passphrase;
};

// Asks for the master secret (hidden) and checks it, then for the optional
// passphrase (hidden), each after a line feed. A rejected secret is wiped and
// reported with a red line; the result is then empty. When either was typed
// with white space at an end or with characters whose NFKD form differs, a
// yellow line says that other tools read it differently (kOtherFormsWarning).
std::optional<Credentials> AskCredentials();

}  // namespace qor99::cli
