// Reading the command line: which path to take and with which values.
//
// `ParseInvocation` applies the program's options to the arguments and decides
// what start-up does next: go on with the parsed values, print the usage
// (--help or -h anywhere, even after the command), or end with a text and an
// exit status (the version; an invalid --mode, only one of --tls-cert and
// --tls-key, or "export-console" without exactly one FILE, status 1; an option the parser
// rejects, status 2, with the option listing on standard error; -help or --h,
// status 0, with the listing). Options end at the command, except --words,
// which is also read after it ("wallet --words 18"); its value is decimal
// ("027" is 27). It has no side effects, so every decision can be checked
// in-process. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/identity_flag.h"
#include "cli/option_set.h"
#include "common/secure.h"
#include "web/options.h"

namespace qor99::cli {

// Which way the program goes after start-up.
enum class Path {
  kCommandLine,    // the session: asks for the secret, runs one command
  kWeb,            // the service
  kExportConsole,  // "export-console FILE": writes the offline console, asks for nothing
};

// What the command-line session needs.
struct SessionValues {
  IdentityFlag identity;          // --identity
  int64_t words = 0;              // --words (0: not given), before or after the command
  SecureString passphrase;        // --passphrase
  std::vector<std::string> args;  // the command and everything after it but --words
};

struct StartupResult {
  Path path = Path::kCommandLine;  // kWeb exactly when --web is non-empty
  std::string mode = "qor99";      // --mode, "qor99" or "bip39"
  bool debug = false;              // --debug
  int64_t stretch = 0;             // --stretch: parsed and kept; no derivation reads it
  web::Options web;
  SessionValues session;
  std::string export_file;  // the FILE of "export-console FILE"
};

// The outcome of reading the command line.
struct Invocation {
  enum class Action {
    kRun,         // go on with `result`
    kPrintUsage,  // --help or -h was among the arguments: print the usage, exit 0
    kExit,  // write `out` to standard output and `err` to standard error, exit with `exit_status`
  };
  Action action = Action::kRun;
  int exit_status = 0;
  std::string out;
  std::string err;
  StartupResult result;
  std::vector<ValueSpan> secret_values;  // where --passphrase values sit in the arguments
};

// The command that writes the offline console.
inline constexpr std::string_view kExportConsoleCommand = "export-console";

// Reads the arguments (without the program name); no side effects.
Invocation ParseInvocation(std::span<const std::string_view> args);

// The option listing with help texts and defaults (what -help prints).
std::string OptionListing();

// Overwrites the given values in argv (argv[0] is the program name, so span
// argument i is argv[i + 1]) with "x", so that a passphrase given on the
// command line no longer shows in the process list once it has been read.
void BlankOutSecrets(char** argv, std::span<const ValueSpan> spans);

}  // namespace qor99::cli
