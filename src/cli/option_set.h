// A command-line option parser.
//
// Syntax: an option is written with one or two leading dashes (-debug,
// --debug); a value follows as the next argument or after "=" (--mode bip39,
// --mode=bip39); a boolean option takes no separate value (--debug, or
// --debug=false as one argument). Parsing stops at the first argument that is
// not an option (a lone "-" counts as one) or after "--"; that argument and
// everything behind it are left to the caller unparsed. A repeated option
// takes its last value. -help, --help, -h and --h ask for the listing unless
// an option of that name is defined.
//
// Parsing never prints and never ends the process: the caller gets the outcome
// with a one-line message naming the option, the value and the reason, and
// decides what to write (see `Listing`). Control characters in a message are
// escaped (unicode::EscapeControls), and an unknown or malformed option is
// named without the value written after its "=".
//
// Thread safety: an OptionSet is built and used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secure.h"

namespace qor99::cli {

// Where an option value sits in the parsed arguments (to blank it out there).
struct ValueSpan {
  size_t argument = 0;  // index into the arguments given to Parse
  size_t offset = 0;    // first byte of the value in that argument
  size_t length = 0;
};

struct ParseOutcome {
  enum class Status { kOk, kHelp, kError };
  Status status = Status::kOk;
  std::string message;        // kError: "invalid value \"x\" for option --words: not an integer"
  size_t first_unparsed = 0;  // index of the first argument left to the caller
  std::vector<ValueSpan> secret_values;  // values of options added with AddSecret
};

class OptionSet {
 public:
  // `program` starts the listing's synopsis; `synopsis` follows it
  // ("[options] <command>"); `footer` closes the listing (may be empty).
  OptionSet(std::string program, std::string synopsis, std::string footer);

  // Options. The target's value at the time of the call is the default shown
  // in the listing; `placeholder` names the value there ("count", "url").
  void AddBool(std::string name, bool* target, std::string help);
  void AddInt(std::string name, int64_t* target, std::string placeholder, std::string help);
  void AddText(std::string name, std::string* target, std::string placeholder, std::string help);
  // A text that must not stay readable: kept in a SecureString, never shown as
  // a default, and its places in the arguments are reported by Parse.
  void AddSecret(std::string name, SecureString* target, std::string placeholder, std::string help);
  void AddDuration(std::string name, std::chrono::nanoseconds* target, std::string placeholder,
                   std::string help);
  // An option with its own value syntax: `set` parses and stores, or fails with
  // the reason. `default_text` is shown in the listing unless empty.
  void AddValue(std::string name, std::function<Result<>(std::string_view)> set,
                std::string placeholder, std::string help, std::string default_text);

  // An option whose value may be left out: "--name=value", "--name value"
  // when the next argument is not an option and `takes` accepts it, or a bare
  // "--name", which stores `bare_value`. The listing shows "[<placeholder>]".
  void AddOptionalValue(std::string name, std::function<Result<>(std::string_view)> set,
                        std::string placeholder, std::string help, std::string bare_value,
                        std::function<bool(std::string_view)> takes);

  // Parses the arguments (without the program name), storing values as it goes.
  ParseOutcome Parse(std::span<const std::string_view> args);

  // The option listing, sorted by name, with help texts and defaults.
  std::string Listing() const;

 private:
  struct Option {
    std::string name;
    bool is_bool = false;
    bool is_secret = false;
    std::function<Result<>(std::string_view)> set = {};
    std::string placeholder = {};
    std::string help = {};
    std::string default_text = {};
    // Options with an optional value: what a bare use stores, and which next
    // arguments are taken as the value.
    std::optional<std::string> bare_value = {};
    std::function<bool(std::string_view)> takes = {};
  };
  void add(Option option);
  const Option* find(std::string_view name) const;

  std::string program_;
  std::string synopsis_;
  std::string footer_;
  std::vector<Option> options_;
};

}  // namespace qor99::cli
