// The identity commands: generate, identity, device, and the two identity screens.
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/dialogue.h"
#include "common/format.h"
#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/mnemonic.h"
#include "terminal/colors.h"
#include "terminal/input.h"
#include "terminal/output.h"

namespace qor99::cli {
namespace {

using engine::KAVOIdentity;
using terminal::kCyan;
using terminal::kGreen;
using terminal::kRed;

// "Invalid user index: <i> (must be 1-999)" outside the range.
Result<> checkUserIndex(int64_t index) {
  if (engine::IsValidIdentityIndex(index)) return {};
  return Fail(Sprintf("Invalid user index: %lld (must be %d-%d)", (long long)index,
                      engine::kMinUserIndex, engine::kMaxUserIndex));
}

// "Invalid device ID: <id> (must be 1000-9999999)" outside the range.
Result<> checkDeviceID(int64_t device_id) {
  if (engine::IsValidDeviceID(device_id)) return {};
  return Fail(Sprintf("Invalid device ID: %lld (must be %d-%d)", (long long)device_id,
                      engine::kMinDeviceID, engine::kMaxDeviceID));
}

int64_t askUserIndex() {
  LineFeed();
  return AskNumber(Sprintf("📛 User Identity Index (default %d, range %d-%d): ",
                           engine::kMinUserIndex, engine::kMinUserIndex, engine::kMaxUserIndex),
                   engine::kMinUserIndex, checkUserIndex);
}

int64_t askDeviceID() {
  LineFeed();
  return AskNumber(Sprintf("📟 Device ID (default %d, range %d-%d): ", engine::kMinDeviceID,
                           engine::kMinDeviceID, engine::kMaxDeviceID),
                   engine::kMinDeviceID, checkDeviceID);
}

// The identity type prompt until it gets "user", "device" (in any case) or
// an empty line (user). True for a device.
bool askForDevice() {
  LineFeed();
  for (;;) {
    Prompt("Identity type (user/device, default user): ");
    SecureString answer = terminal::ReadLine();
    const std::string type = unicode::ToLower(answer.View());
    if (type.empty() || type == "user") return false;
    if (type == "device") return true;
    FailLine("❌ Unknown identity type: " + unicode::EscapeControls(answer.View()) +
             " (answer user or device)");
    LineFeed();
  }
}

// Asks for the secret and passphrase, derives the base proof, its 9-word base
// mnemonic and from that the identity for `index`. Nothing when a step failed:
// its red line is out by then, and the command fails.
std::optional<KAVOIdentity> deriveFromBaseProof(std::string_view mode, int64_t index,
                                                std::string_view deriving_line,
                                                std::string_view failure_prefix) {
  std::optional<Credentials> credentials = AskCredentials();
  if (!credentials) return std::nullopt;
  LineFeed();
  terminal::PrintColored("🔐 Deriving proof... ", kGreen);
  Result<SecureString> proof = engine::deriveProofCLI(credentials->secret, credentials->passphrase,
                                                      engine::kProofPurposeBase);
  // The proof is all that is needed from here on.
  credentials->secret.Wipe();
  credentials->passphrase.Wipe();
  if (!proof) {
    FailLine("❌ Failed to derive proof: " + proof.error().Message());
    return std::nullopt;
  }

  LineFeed();
  terminal::PrintColored("📝 Deriving base mnemonic from proof... ", kGreen);
  Result<SecureString> mnemonic = engine::getBaseMnemonicFromProof(*proof);
  if (!mnemonic) {
    FailLine("❌ Failed to derive mnemonic: " + mnemonic.error().Message());
    return std::nullopt;
  }
  std::vector<std::string_view> words = unicode::Fields(*mnemonic);
  if (words.size() != engine::kBaseMnemonicWords) {
    FailLine(Sprintf("❌ Invalid mnemonic length: %zu", words.size()));
    return std::nullopt;
  }

  LineFeed();
  terminal::PrintColored(deriving_line, kGreen);
  Result<KAVOIdentity> identity = engine::DeriveIdentityFromMnemonic(words, index, mode);
  if (!identity) {
    FailLine(std::string(failure_prefix) + identity.error().Message());
    return std::nullopt;
  }
  return std::move(*identity);
}

// "   " and the label in cyan, then two blanks: the start of a header line.
std::string labelLine(std::string_view label) {
  std::string line = "   ";
  line.append(kCyan).append(label).append(terminal::kReset).append("  ");
  return line;
}

// The frame, the two coloured header lines and the four fields of an identity screen.
struct IdentityScreen {
  const char* title;
  std::string number_line;
  std::string field_lines;
  std::string closing_first;
  std::string closing_last;
};

void printIdentityScreen(const KAVOIdentity& identity, const IdentityScreen& screen) {
  LineFeed();
  PrintRule();
  terminal::PrintColored(screen.title, kGreen);
  LineFeed();
  PrintRule();
  LineFeed();
  // These two lines carry their colours on every terminal.
  std::string header = screen.number_line;
  header.append(labelLine("Mode:"))
      .append(terminal::GetModeColor(identity.mode))
      .append(terminal::GetModeBadge(identity.mode))
      .append(terminal::kReset)
      .append("\n");
  terminal::Write(header);
  LineFeed();
  terminal::Write(screen.field_lines);
  LineFeed();
  PrintRule();
  LineFeed();
  terminal::PrintColored(screen.closing_first, kCyan);
  terminal::PrintColored("⚠️  NEVER share your Master Secret or Passphrase!\n", kRed);
  terminal::PrintColored(screen.closing_last, kCyan);
  LineFeed();
}

}  // namespace

int handleGenerate(const CLISettings& settings, std::span<const std::string>) {
  PrintTitleBlock(settings.mode, ModeTitle(settings.mode, "🔐 QOR-99 GENERATOR [Mode: %s]"));
  if (settings.identity_type == "user" && settings.identity_index > 0)
    return handleUserGenerate(settings, settings.identity_index);
  if (settings.identity_type == "device" && settings.identity_index > 0)
    return handleDeviceGenerate(settings, settings.identity_index);

  if (askForDevice()) return handleDeviceGenerate(settings, askDeviceID());
  return handleUserGenerate(settings, askUserIndex());
}

int handleIdentity(const CLISettings& settings, std::span<const std::string>) {
  PrintTitleBlock(settings.mode, ModeTitle(settings.mode, "🆔 USER IDENTITY GENERATOR [Mode: %s]"));
  int64_t index = settings.user_index;
  if (index == 0) index = askUserIndex();
  return handleUserGenerate(settings, index);
}

int handleDevice(const CLISettings& settings, std::span<const std::string>) {
  PrintTitleBlock(settings.mode,
                  ModeTitle(settings.mode, "📱 DEVICE IDENTITY GENERATOR [Mode: %s]"));
  int64_t device_id = settings.device_id;
  if (device_id == 0) device_id = askDeviceID();
  return handleDeviceGenerate(settings, device_id);
}

int handleUserGenerate(const CLISettings& settings, int64_t index) {
  if (index == 0) index = askUserIndex();
  if (Result<> valid = checkUserIndex(index); !valid)
    return FailLine("❌ " + valid.error().Message());
  std::optional<KAVOIdentity> identity = deriveFromBaseProof(
      settings.mode, index,
      Sprintf("👤 Deriving User Identity #%03lld from mnemonic... ", (long long)index),
      "❌ Failed to derive identity: ");
  if (!identity) return kExitFailure;
  displayUserIdentity(*identity);
  return kExitSuccess;
}

int handleDeviceGenerate(const CLISettings& settings, int64_t device_id) {
  if (device_id == 0) device_id = askDeviceID();
  if (Result<> valid = checkDeviceID(device_id); !valid) {
    return FailLine("❌ " + valid.error().Message());
  }
  std::optional<KAVOIdentity> identity = deriveFromBaseProof(
      settings.mode, device_id,
      Sprintf("📱 Deriving Device Identity #%07lld from mnemonic... ", (long long)device_id),
      "❌ Failed to derive device identity: ");
  if (!identity) return kExitFailure;
  displayDeviceIdentity(*identity);
  return kExitSuccess;
}

void displayUserIdentity(const KAVOIdentity& identity) {
  long long index = identity.identity_index;
  printIdentityScreen(
      identity, {.title = "✅ YOUR USER IDENTITY",
                 .number_line = labelLine("User Index:") + Sprintf("#%03lld\n", index),
                 .field_lines = Sprintf("   📛 Full Name:        %s\n"
                                        "   🆔 User Identity:    %s\n"
                                        "   🔍 Fingerprint:      %s\n"
                                        "   🔐 Full Fingerprint: %s\n",
                                        identity.full_name.c_str(), identity.user_identity.c_str(),
                                        identity.fingerprint.c_str(), identity.full_fp.c_str()),
                 .closing_first = "💡 This is your USER identity - safe to share.\n",
                 .closing_last = Sprintf(
                     "💡 User #%03lld is deterministic — same secret = same identity\n", index)});
}

void displayDeviceIdentity(const KAVOIdentity& identity) {
  long long device_id = identity.identity_index;
  printIdentityScreen(
      identity,
      {.title = "✅ YOUR DEVICE IDENTITY",
       .number_line = labelLine("Device ID:") + Sprintf("%07lld\n", device_id),
       .field_lines = Sprintf("   📟 Device Name:     %s\n"
                              "   🌐 Device FQDN:     %s\n"
                              "   🔍 Fingerprint:     %s\n"
                              "   🔐 Full Fingerprint: %s\n",
                              identity.full_name.c_str(), identity.user_identity.c_str(),
                              identity.fingerprint.c_str(), identity.full_fp.c_str()),
       .closing_first =
           "💡 This is your DEVICE identity - safe to share for device authentication.\n",
       .closing_last = Sprintf(
           "💡 Device ID %07lld is deterministic — same secret = same device name\n", device_id)});
}

}  // namespace qor99::cli
