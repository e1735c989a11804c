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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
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

// The number a typed answer is: an optional sign and decimal digits, and
// nothing else but white space around them ("007" is 7). Nothing when the
// answer is anything else ("12abc", "abc") or does not fit 64 bits.
std::optional<int64_t> AnswerNumber(std::string_view line);

// Number entry that insists: shows `prompt` (yellow) and reads one visible
// line. An empty line gives `fallback`. An answer that is not a number gets
// the red line "❌ Not a number: <answer>", a number `check` refuses gets
// "❌ " and the check's message, and the prompt comes again (after a line
// feed). The end of input reads as an empty line.
int64_t AskNumber(std::string_view prompt, int64_t fallback,
                  const std::function<Result<>(int64_t)>& check);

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
