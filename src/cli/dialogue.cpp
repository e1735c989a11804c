#include "cli/dialogue.h"

#include "cli/value_syntax.h"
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

std::optional<int64_t> AnswerNumber(std::string_view line) {
  Result<int64_t> number = ParseDecimal(unicode::TrimSpace(line));
  if (!number) return std::nullopt;
  return *number;
}

int64_t AskNumber(std::string_view prompt, int64_t fallback,
                  const std::function<Result<>(int64_t)>& check) {
  for (;;) {
    Prompt(prompt);
    SecureString line = terminal::ReadLine();
    if (line.empty()) return fallback;
    std::optional<int64_t> number = AnswerNumber(line.View());
    if (!number) {
      FailLine("❌ Not a number: " + unicode::EscapeControls(line.View()));
    } else if (Result<> usable = check(*number); !usable) {
      FailLine("❌ " + usable.error().Message());
    } else {
      return *number;
    }
    LineFeed();
  }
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
