#include "cli/dialogue.h"

#include <limits>

#include "common/format.h"
#include "common/secret_forms.h"
#include "common/unicode.h"
#include "engine/mnemonic.h"
#include "terminal/banner.h"
#include "terminal/colors.h"
#include "terminal/input.h"
#include "terminal/output.h"

namespace qor99::cli {
namespace {

const std::string& ruleLine() {
  static const std::string kLine = [] {
    std::string text;
    for (int i = 0; i < 69; ++i) text.append("═");
    return text.append("\n");
  }();
  return kLine;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; }

}  // namespace

void LineFeed() { terminal::Write("\n"); }

void PrintRule() { terminal::Write(ruleLine()); }

void PrintTitleBlock(std::string_view mode, std::string_view title) {
  terminal::PrintBanner(mode);
  LineFeed();
  terminal::PrintColored(title, terminal::kCyan);
  LineFeed();
  PrintRule();
  LineFeed();
}

std::string UpperMode(std::string_view mode) {
  std::string upper(mode);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string ModeTitle(std::string_view mode, const char* title_template) {
  return Sprintf(title_template, UpperMode(mode).c_str());
}

int FailLine(std::string_view text) {
  terminal::PrintColored(text, terminal::kRed);
  LineFeed();
  return kExitFailure;
}

void Prompt(std::string_view text) { terminal::PrintColored(text, terminal::kYellow); }

std::optional<int64_t> ScanNumber(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  bool negative = false;
  if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) negative = line[pos++] == '-';
  // Accumulated as a negative number, whose range reaches one further.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  size_t digits = 0;
  for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos, ++digits) {
    int digit = line[pos] - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (digits == 0) return std::nullopt;
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

int64_t ReadNumber(int64_t fallback) {
  SecureString line = terminal::ReadLine();
  if (line.empty()) return fallback;
  return ScanNumber(line.View()).value_or(fallback);
}

std::optional<Credentials> AskCredentials() {
  Credentials credentials;
  LineFeed();
  Prompt("🔑 Enter your Master Secret: ");
  terminal::PasswordAnswer secret = terminal::ReadPasswordAnswer();
  credentials.secret = std::move(secret.text);
  if (Result<> valid = engine::ValidateSecret(credentials.secret); !valid) {
    credentials.secret.Wipe();
    FailLine("❌ " + valid.error().Message());
    return std::nullopt;
  }
  LineFeed();
  Prompt("🔑 Optional passphrase (press Enter to skip): ");
  terminal::PasswordAnswer passphrase = terminal::ReadPasswordAnswer();
  credentials.passphrase = std::move(passphrase.text);
  if (secret.has_other_forms || passphrase.has_other_forms) {
    // Before anything is derived: the words that follow are this tool's.
    LineFeed();
    terminal::PrintColored("⚠️  " + std::string(kOtherFormsWarning) + "\n", terminal::kYellow);
  }
  return credentials;
}

}  // namespace qor99::cli
