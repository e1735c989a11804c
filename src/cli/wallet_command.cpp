// The wallet command: a wallet mnemonic from the "wallet" proof, shown in batches.
#include <string>

#include "cli/commands.h"
#include "cli/dialogue.h"
#include "common/encoding.h"
#include "common/format.h"
#include "common/settings.h"
#include "engine/bip39.h"
#include "engine/constants.h"
#include "engine/mnemonic.h"
#include "terminal/colors.h"
#include "terminal/display.h"
#include "terminal/output.h"

namespace qor99::cli {
namespace {

using terminal::kCyan;
using terminal::kGreen;
using terminal::kRed;

}  // namespace

int handleWallet(const CLISettings& settings, std::span<const std::string>) {
  const std::string& mode = settings.mode;
  const bool bip39 = mode == kModeBip39;
  PrintTitleBlock(mode, ModeTitle(mode, "💰 WALLET MNEMONIC GENERATOR [Mode: %s]"));

  // The counts `verify` accepts, checked before anything is asked or derived.
  int64_t word_count = settings.word_count;
  auto allowed = [&mode](int64_t count) { return engine::CheckWalletWordCount(mode, count); };
  if (word_count != 0) {
    if (Result<> valid = allowed(word_count); !valid)
      return FailLine("❌ " + valid.error().Message());
  } else {
    const int64_t fallback = bip39 ? kDefaultBip39Words : kDefaultQor99Words;
    LineFeed();
    word_count =
        AskNumber(Sprintf("📏 Word count (default %lld): ", (long long)fallback), fallback, allowed);
  }

  std::optional<Credentials> credentials = AskCredentials();
  if (!credentials) return kExitFailure;
  const bool used_passphrase = !credentials->passphrase.empty();

  LineFeed();
  terminal::PrintColored("🔐 Deriving wallet proof... ", kGreen);
  Result<SecureString> proof_hex = engine::deriveProofCLI(
      credentials->secret, credentials->passphrase, engine::kProofPurposeWallet);
  // The proof is all that is needed from here on.
  credentials->secret.Wipe();
  credentials->passphrase.Wipe();
  if (!proof_hex) return FailLine("❌ Failed to derive proof: " + proof_hex.error().Message());
  Result<SecureBytes> proof = SecureHexDecode(*proof_hex);
  if (!proof) return FailLine("❌ Invalid proof: " + proof.error().Message());

  LineFeed();
  Result<SecureString> mnemonic;
  if (bip39) {
    terminal::PrintColored("💰 Deriving BIP-39 wallet mnemonic... ", kGreen);
    mnemonic = engine::DeriveBIP39MnemonicFromEntropy(*proof, word_count);
  } else {
    terminal::PrintColored("💰 Deriving wallet mnemonic... ", kGreen);
    mnemonic = engine::DeriveMnemonicFromEntropy(*proof, word_count);
  }
  proof->Wipe();
  if (!mnemonic) return FailLine("❌ Failed to derive wallet: " + mnemonic.error().Message());

  LineFeed();
  PrintRule();
  terminal::Write(Sprintf("💰 WALLET MNEMONIC (%lld words)\n", (long long)word_count));
  PrintRule();
  LineFeed();
  terminal::PrintColored("⚠️  This mnemonic is for WALLET use ONLY!\n", kRed);
  terminal::PrintColored("⚠️  Do NOT use for identity verification!\n", kRed);
  LineFeed();

  const terminal::DisplayOutcome shown = terminal::DisplayMnemonicInteractive(
      *mnemonic, mode, {.idle_limit = settings.display_idle_limit});
  mnemonic->Wipe();
  if (shown.timed_out) {
    // Not all words reached the user: nothing here may read as a success.
    // The line fits 80 columns for any count up to 99 words.
    std::string confirmed = shown.words_confirmed == 0
                                ? std::string("nothing confirmed")
                                : Sprintf("only %zu confirmed", shown.words_confirmed);
    return FailLine(Sprintf("⏱  Display timed out after %zu of %zu words - ", shown.words_shown,
                            shown.word_count) +
                    confirmed + "; run wallet again");
  }

  LineFeed();
  terminal::PrintColored("✅ Done. Memory zeroed.\n", kGreen);
  terminal::PrintColored("💡 Store this securely for wallet recovery.\n", kCyan);
  if (used_passphrase) {
    terminal::PrintColored("⚠️  You used a passphrase - you MUST remember it!\n", kRed);
  }
  return kExitSuccess;
}

}  // namespace qor99::cli
