// The command-line session: the master-secret prompt, the settings of the
// command line and the dispatch of exactly one command.
//
// The session installs the interrupt handling first. For a command that
// derives (generate, wallet, identity, device) it asks for the master secret
// without echo (at least 8 bytes; a secret that cannot be read or is too
// short ends the process with a fatal log line) and keeps it under the secret
// lock until the command ends; the other commands (help, verify, validate, an
// unknown one, none) ask for no secret. Then it runs the command named by the
// first positional argument. The commands ask for the secret again
// themselves: they derive from what they read, never from the session's copy.
// The same holds for the passphrase, so a --passphrase on the command line
// gets a yellow warning line before the first prompt. A --words the wallet
// cannot make is refused with a red line before any prompt.
//
// Thread safety: runs on the main thread; the signal thread may end the
// process at any point.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/invocation.h"
#include "common/debug_sink.h"
#include "common/secure.h"
#include "common/settings.h"
#include "terminal/display.h"

namespace qor99::cli {

// The settings the commands read, taken from the options once the secret is in.
struct CLISettings {
  std::string mode{kModeQor99};  // --mode: "qor99" or "bip39"
  DebugSink debug;               // --debug: where diagnostic lines go (empty: off)
  std::string identity_type;     // "user", "device" or empty (--identity not given)
  int64_t identity_index = 0;    // the --identity number, 0 when not given
  int64_t user_index = 1;        // 0 when --identity named a device
  int64_t device_id = 1000;      // 0 when --identity named a user
  int64_t word_count = 0;        // --words
  SecureString passphrase;       // --passphrase: kept only; commands ask for their own
  // How long each batch of the wallet display waits for Enter.
  std::chrono::seconds display_idle_limit = terminal::kDisplayIdleLimit;
};

// The settings for the given option values (the passphrase is taken over).
CLISettings SettingsFrom(SessionValues& values);

// Whether the command derives from a master secret (and so asks for one).
bool CommandDerives(std::string_view command);

// The whole session in generation mode `mode` ("qor99" or "bip39"), with the
// diagnostic lines of --debug going to `debug`; returns the exit status for the
// entry point (0 after a command that succeeded, which leaves the terminal
// reset to the entry point).
int RunSession(SessionValues values, std::string_view mode, DebugSink debug);

// Runs the command ("help", "generate", "wallet", "identity", "device",
// "verify", "validate"; compared exactly). The arguments after the command are
// handed on and read by no command. An unknown command prints
// "❌ Unknown command: <command>" and the usage, and fails.
int RunWithCommand(const CLISettings& settings, std::string_view command,
                   std::span<const std::string> args);

}  // namespace qor99::cli
