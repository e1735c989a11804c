// The checking commands: verify (a typed mnemonic) and validate (the word list).
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/dialogue.h"
#include "cli/validation.h"
#include "common/format.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "engine/bip39.h"
#include "engine/constants.h"
#include "engine/mnemonic.h"
#include "terminal/banner.h"
#include "terminal/colors.h"
#include "terminal/input.h"
#include "terminal/output.h"
#include "wordlists/wordlists.h"

namespace qor99::cli {
namespace {

using terminal::kBlue;
using terminal::kCyan;
using terminal::kGreen;
using terminal::kPurple;
using terminal::kYellow;

// Whether a typed word is a fingerprint word, whatever its case and form.
bool isListWord(std::string_view typed) {
  std::string lower = unicode::ToLower(unicode::TrimSpace(typed));
  SecureString normalized = unicode::NormalizeNFKD(lower);
  SecureWipe(lower.data(), lower.size());
  return wordlists::IsValidWord(normalized);
}

// The word counts a mode allows, short enough for one line: "12 or 24", or
// "9 to 99 in steps of 9" for a longer, evenly spaced list.
std::string countList(std::string_view mode) {
  const std::vector<int>& counts = engine::AllowedWordCounts(mode);
  if (counts.size() > 2) {
    return Sprintf("%d to %d in steps of %d", counts.front(), counts.back(), counts[1] - counts[0]);
  }
  std::string list;
  for (int count : counts) {
    if (!list.empty()) list.append(" or ");
    list.append(std::to_string(count));
  }
  return list;
}

}  // namespace

int handleVerify(const CLISettings& settings) {
  terminal::PrintBanner(settings.mode);
  LineFeed();
  terminal::PrintColored("🔍 VERIFY MNEMONIC", kCyan);
  LineFeed();
  PrintRule();
  LineFeed();

  terminal::PrintColored("📝 Enter mnemonic to verify: ", kBlue);
  SecureString typed = terminal::ReadLine();
  SecureString mnemonic = unicode::NormalizeNFKD(typed);
  typed.Wipe();
  std::vector<std::string_view> words = unicode::Fields(mnemonic);
  if (words.empty()) return FailLine("❌ No words entered");

  std::optional<std::string_view> mode = engine::DetectModeFromWordCount(int64_t(words.size()));
  if (!mode) {
    return FailLine(Sprintf("❌ Invalid word count: %zu (QOR-99: ", words.size()) +
                    countList(kModeQor99) + "; BIP-39: " + countList(kModeBip39) + ")");
  }
  LineFeed();
  terminal::PrintColored("📋 Detected mode: " + UpperMode(*mode), kPurple);
  LineFeed();

  // Only words outside the list are named, so no valid word is ever echoed.
  std::string invalid;
  for (size_t i = 0; i < words.size(); ++i) {
    if (isListWord(words[i])) continue;
    if (!invalid.empty()) invalid.append(", ");
    invalid.append(Sprintf("%zu:", i + 1)).append(words[i]);
  }
  if (!invalid.empty()) return FailLine("❌ Invalid words: " + invalid);
  if (*mode == kModeBip39 && !engine::VerifyBIP39Checksum(words, settings.debug)) {
    return FailLine("❌ Invalid BIP39 checksum");
  }

  LineFeed();
  terminal::PrintColored("✅ Valid mnemonic!", kGreen);
  LineFeed();
  if (*mode == kModeQor99) {
    // Without a checksum any list words of an allowed count pass; say so.
    terminal::PrintColored(
        "ℹ️  QOR-99 mnemonics have no checksum: the words and their count were checked, not "
        "that they are yours.\n",
        kCyan);
  }
  std::string summary = Sprintf("   Word Count:  %zu\n", words.size());
  summary.append("   Mode:        ").append(UpperMode(*mode)).append("\n");
  if (*mode == kModeBip39) summary.append("   Checksum:    ✓ Valid\n");
  terminal::Write(summary);
  return kExitSuccess;
}

int handleValidate(const CLISettings& settings) {
  terminal::PrintBanner(settings.mode);
  LineFeed();
  terminal::PrintColored("📊 STATISTICAL VALIDATION", kCyan);
  LineFeed();
  PrintRule();
  LineFeed();
  terminal::PrintColored("This test generates 10,000 mnemonics and analyzes distribution.\n",
                         kYellow);
  LineFeed();
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return FailLine("❌ Failed to load wordlist: " + loaded.error().Message());
  }
  terminal::PrintColored("Running validation... ", kBlue);
  LineFeed();
  const wordlists::Words& list = wordlists::GetWordlist();
  terminal::PrintColored(Sprintf("   Wordlist size: %zu words\n", list.size()), kGreen);

  // Wallets of the mode's default length, each from a fresh random proof.
  const bool bip39 = settings.mode == kModeBip39;
  const auto words = static_cast<size_t>(bip39 ? kDefaultBip39Words : kDefaultQor99Words);
  auto next = [bip39, words]() -> Result<SecureString> {
    Result<SecureBytes> proof = crypto::RandomBytes(engine::kProofSize);
    if (!proof) return std::unexpected(proof.error());
    const auto count = static_cast<int64_t>(words);
    return bip39 ? engine::DeriveBIP39MnemonicFromEntropy(*proof, count)
                 : engine::DeriveMnemonicFromEntropy(*proof, count);
  };
  Result<DistributionReport> report =
      TestWordDistribution(next, kValidationSamples, words, list, kValidationLevel);
  if (!report) return FailLine("❌ Validation failed: " + report.error().Message());

  terminal::PrintColored(
      Sprintf("   %zu %s mnemonics of %zu words from random proofs; chi-square test of each "
              "position against the uniform distribution\n",
              report->samples, bip39 ? "BIP-39" : "QOR-99", words),
      kGreen);
  std::string lines;
  for (size_t position = 0; position < report->positions.size(); ++position) {
    const ChiSquare& test = report->positions[position];
    lines += Sprintf("   Position %2zu: chi-square %8.1f, df %lld, p = %.4f\n", position + 1,
                     test.statistic, (long long)test.degrees_of_freedom, test.p_value);
  }
  terminal::Write(lines);
  terminal::Write(
      Sprintf("   Level: p below %.2g at any position fails (%.0e over %zu positions)\n",
              report->position_level, kValidationLevel, words));
  LineFeed();
  if (report->failed_position) {
    const ChiSquare& failed = report->positions[*report->failed_position];
    return FailLine(Sprintf("❌ The words at position %zu are not uniform: p = %.3g, below %.2g",
                            *report->failed_position + 1, failed.p_value, report->position_level));
  }
  terminal::PrintColored("✅ Validation check complete", kGreen);
  LineFeed();
  return kExitSuccess;
}

}  // namespace qor99::cli
