#include "cli/export_console.h"

#include <filesystem>

#include "cli/dialogue.h"
#include "common/encoding.h"
#include "common/format.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "crypto/crypto.h"
#include "store/file_io.h"
#include "terminal/colors.h"
#include "terminal/output.h"

namespace qor99::cli {
namespace {

// Public data: readable by everyone, like any other downloaded page.
constexpr mode_t kPageMode = 0644;

}  // namespace

int ExportConsole(const std::string& file, std::string_view page) {
  auto failed = [](const std::string& line) {
    terminal::PrintColored("❌ " + line + "\n", terminal::kRed);
    return kExitFailure;
  };
  if (page.empty()) return failed("The offline console is not built into this program");
  const std::filesystem::path path(file);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return failed("export-console needs a file name");
  }
  std::string dir = path.parent_path().string();
  if (dir.empty()) dir = ".";

  const std::string shown = unicode::EscapeControls(file);
  if (auto written = store::ReplaceFileAtomically(dir, name, AsBytes(page), kPageMode); !written) {
    return failed("Cannot write " + shown + ": " + written.error().error.Message());
  }
  const auto digest = crypto::Sha256({AsBytes(page)});
  terminal::PrintColored(Sprintf("✅ Offline console v%s written to %s (%zu bytes)\n",
                                 std::string(kVersion).c_str(), shown.c_str(), page.size()),
                         terminal::kGreen);
  terminal::Write("📋 SHA-256: " + HexEncode(digest) + "\n");
  return kExitSuccess;
}

}  // namespace qor99::cli
