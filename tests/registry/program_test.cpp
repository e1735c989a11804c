// The token database as the built program reads it at start, before the
// command line is even looked at (here with --version).
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Runs `qor99 --version` with `dir` as the working directory.
qor99::testing::ProgramRun VersionIn(const std::string& dir) {
  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  qor99::testing::RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=dumb"};
  qor99::testing::ProgramRun run =
      qor99::testing::RunProgram(QOR99_PROGRAM, {"--version"}, options);
  std::filesystem::current_path(previous);
  return run;
}

const std::string kStamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

TEST(ProgramStart, ReadsTheTokenDatabaseFirst) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string first_line;
  };
  const Case cases[] = {
      {"no file", nullptr, kStamp + "🔐 Verifying wordlist integrity\\.\\.\\."},
      {"null objects", R"({"servers":null,"bootstrap_tokens":null})",
       kStamp + "✅ Loaded 0 servers and 0 tokens from disk"},
      {"one of each",
       R"({"servers":{"s":{"server_id":"s","registered_at":"2026-03-01T09:15:02.5Z"}},)"
       R"("bootstrap_tokens":{"s":{"Token":"t","ExpiresAt":"0001-01-01T00:00:00Z"}}})",
       kStamp + "✅ Loaded 1 servers and 1 tokens from disk"},
      {"damaged", "{\"servers\":", kStamp + "Warning: Failed to parse tokens: .*"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content != nullptr) {
      std::filesystem::create_directories(dir / "data/qor99");
      for (const char* made : {"data", "data/qor99"})
        std::filesystem::permissions(dir / made, std::filesystem::perms::owner_all);
      WriteFile(dir / "data/qor99/tokens.json", c.content);
    }
    qor99::testing::ProgramRun run = VersionIn(dir.path());
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "QOR-99 v2.0.0\n") << c.name;
    std::string first_line = run.err.substr(0, run.err.find('\n'));
    EXPECT_TRUE(std::regex_match(first_line, std::regex(c.first_line)))
        << c.name << ": " << run.err;
    if (c.content == nullptr) {
      // Nothing is created when there is nothing to read.
      EXPECT_FALSE(std::filesystem::exists(dir / "data")) << c.name;
    } else {
      // The command line never writes the database, not even a damaged one.
      EXPECT_EQ(ReadFile(dir / "data/qor99/tokens.json"), c.content) << c.name;
    }
  }
}

// A FIFO in place of the files of lasting state does not hang the start (it
// is refused at once, as an unreadable file), and directories left open to
// group or others are made private before anything in them is read.
TEST(ProgramStart, HostileFilesAndLooseDirectories) {
  TempDir dir;
  std::filesystem::create_directories(dir / "data/qor99");
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "data/qor99").c_str(), 0770), 0);
  ASSERT_EQ(::mkfifo((dir / "data/qor99/tokens.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "data/qor99/registry.json").c_str(), 0600), 0);

  qor99::testing::ProgramRun run = VersionIn(dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "QOR-99 v2.0.0\n");
  EXPECT_TRUE(std::regex_search(
      run.err,
      std::regex("^" + kStamp +
                 "⚠️ Directory data was open to group or others \\(mode 0755\\); made "
                 "private \\(0700\\)\n" +
                 kStamp +
                 "⚠️ Directory data/qor99 was open to group or others \\(mode 0770\\); "
                 "made private \\(0700\\)\n" +
                 kStamp +
                 "Warning: Failed to load tokens: open data/qor99/tokens.json: not a "
                 "regular file\n" +
                 kStamp +
                 "Warning: Failed to load registry: open data/qor99/registry.json: not a "
                 "regular file\n")))
      << run.err;
  EXPECT_EQ(std::filesystem::status(dir / "data").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "data/qor99").permissions(),
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace qor99::registry
