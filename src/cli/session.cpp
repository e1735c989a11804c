#include "cli/session.h"

#include "cli/commands.h"
#include "cli/dialogue.h"
#include "common/log.h"
#include "common/unicode.h"
#include "engine/mnemonic.h"
#include "terminal/banner.h"
#include "terminal/colors.h"
#include "terminal/input.h"
#include "terminal/interrupt.h"
#include "terminal/output.h"
#include "terminal/screen.h"
#include "terminal/secret.h"
#include "wordlists/wordlists.h"

namespace qor99::cli {

CLISettings SettingsFrom(SessionValues& values) {
  CLISettings settings;
  if (values.identity.type == "user") {
    settings.identity_type = "user";
    settings.identity_index = values.identity.value;
    settings.user_index = values.identity.value;
    settings.device_id = 0;
  } else if (values.identity.type == "device") {
    settings.identity_type = "device";
    settings.identity_index = values.identity.value;
    settings.user_index = 0;
    settings.device_id = values.identity.value;
  }
  settings.word_count = values.words;
  settings.passphrase = std::move(values.passphrase);
  return settings;
}

bool CommandDerives(std::string_view command) {
  return command == "generate" || command == "wallet" || command == "identity" ||
         command == "device";
}

int RunSession(SessionValues values, std::string_view mode, DebugSink debug) {
  terminal::SetupSignalHandler();
  const std::string command = values.args.empty() ? std::string() : values.args.front();

  // A count the wallet cannot make is refused before anything is asked.
  if (command == "wallet" && values.words != 0) {
    if (Result<> valid = engine::CheckWalletWordCount(mode, values.words); !valid) {
      return FailLine("❌ " + valid.error().Message());
    }
  }

  CLISettings settings = SettingsFrom(values);
  settings.mode = mode;
  settings.debug = std::move(debug);
  // Only a command that derives asks for the master secret.
  if (CommandDerives(command)) {
    // The option is only stored: the commands ask for the passphrase
    // themselves, and an Enter there derives without one. Say so before
    // anything is typed.
    if (!settings.passphrase.empty()) {
      terminal::PrintColored(
          "⚠️  --passphrase is not used by the commands: type the passphrase when asked\n",
          terminal::kYellow);
    }
    terminal::Write("Enter master secret: ");
    Result<SecureString> secret = terminal::ReadHiddenLine();
    if (!secret) log::Fatalf("Failed to read master secret: %s", secret.error().Message().c_str());
    LineFeed();
    // Only the length here; the commands apply the full secret rules.
    if (secret->size() < engine::kMinSecretBytes) {
      secret->Wipe();
      settings.passphrase.Wipe();
      log::Fatal("❌ Master secret must be at least 8 characters");
    }
    terminal::StoreMasterSecret(std::move(*secret));
  }

  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    // A fatal line ends the process without unwinding: wipe by hand.
    terminal::WipeMasterSecret();
    settings.passphrase.Wipe();
    log::Fatalf("❌ CRITICAL: Wordlist integrity check failed before command: %s",
                loaded.error().Message().c_str());
  }

  int status = kExitFailure;
  if (command.empty()) {
    terminal::PrintUsage(settings.mode);
    terminal::Reset();
  } else {
    status =
        RunWithCommand(settings, command, std::span<const std::string>(values.args).subspan(1));
  }
  // The session's copy of the secret lives only as long as the command.
  terminal::WipeMasterSecret();
  return status;
}

int RunWithCommand(const CLISettings& settings, std::string_view command,
                   std::span<const std::string> args) {
  if (command == "help") {
    terminal::PrintUsage(settings.mode);
    return kExitSuccess;
  }
  if (command == "generate") return handleGenerate(settings, args);
  if (command == "wallet") return handleWallet(settings, args);
  if (command == "identity") return handleIdentity(settings, args);
  if (command == "device") return handleDevice(settings, args);
  if (command == "verify") return handleVerify(settings);
  if (command == "validate") return handleValidate(settings);
  std::string line = "❌ Unknown command: ";
  line.append(unicode::EscapeControls(command)).append("\n");
  terminal::Write(line);
  terminal::PrintUsage(settings.mode);
  return kExitFailure;
}

}  // namespace qor99::cli
