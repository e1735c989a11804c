// The token database as the built program's web service reads it at start
// (here with a listen address it cannot use, so that the program ends right
// after), and the command line, which never reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "store/temp_dir.h"
#include "terminal/child_process.h"

namespace qor99::registry {
namespace {

using store::testing::ReadFile;
using store::testing::TempDir;
using store::testing::WriteFile;

// Runs the program with `args` and `dir` as the working directory.
qor99::testing::ProgramRun RunIn(const std::string& dir, const std::vector<std::string>& args) {
  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  qor99::testing::RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=dumb"};
  qor99::testing::ProgramRun run = qor99::testing::RunProgram(QOR99_PROGRAM, args, options);
  std::filesystem::current_path(previous);
  return run;
}

const std::string kStamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

TEST(ProgramStart, TheWebServiceReadsTheTokenDatabaseAndTheCommandLineDoesNot) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string line;     // the database's line after the word-list lines, or empty
  };
  const Case cases[] = {
      {"no file", nullptr, ""},
      {"null objects", R"({"servers":null,"bootstrap_tokens":null})",
       kStamp + "✅ Loaded 0 servers and 0 tokens from disk\n"},
      {"one of each",
       R"({"servers":{"s":{"server_id":"s","registered_at":"2026-03-01T09:15:02.5Z"}},)"
       R"("bootstrap_tokens":{"s":{"Token":"t","ExpiresAt":"0001-01-01T00:00:00Z"}}})",
       kStamp + "✅ Loaded 1 servers and 1 tokens from disk\n"},
      {"damaged", "{\"servers\":", kStamp + "Warning: Failed to parse tokens: [^\n]*\n"},
  };
  const std::string word_lists = kStamp + "🔐 Verifying wordlist integrity\\.\\.\\.\n" + kStamp +
                                 "✅ Wordlists verified: [^\n]*\n";
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content != nullptr) {
      std::filesystem::create_directories(dir / "data/qor99");
      WriteFile(dir / "data/qor99/tokens.json", c.content);
    }
    qor99::testing::ProgramRun web =
        RunIn(dir.path(), {"--web", "internal", "--listen", "nonsense"});
    EXPECT_EQ(web.status, 1) << c.name << "\n" << web.err;
    EXPECT_TRUE(
        std::regex_search(web.err, std::regex("^" + word_lists + c.line + "❌ Server error")))
        << c.name << ": " << web.err;

    qor99::testing::ProgramRun version = RunIn(dir.path(), {"--version"});
    EXPECT_EQ(version.status, 0) << c.name;
    EXPECT_TRUE(std::regex_match(version.err, std::regex(word_lists))) << c.name << version.err;
    if (c.content == nullptr) {
      // Nothing is created when there is nothing to read.
      EXPECT_FALSE(std::filesystem::exists(dir / "data")) << c.name;
    } else {
      // Reading never writes the database, not even a damaged one.
      EXPECT_EQ(ReadFile(dir / "data/qor99/tokens.json"), c.content) << c.name;
    }
  }
}

}  // namespace
}  // namespace qor99::registry
