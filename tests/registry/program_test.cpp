// The token database as the built program's web service reads it at start
// (here with a listen address it cannot use, so that the program ends right
// after), and the command line, which never reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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
      for (const char* made : {"data", "data/qor99"})
        std::filesystem::permissions(dir / made, std::filesystem::perms::owner_all);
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

  const std::string base = std::filesystem::canonical(dir.path()).string();
  qor99::testing::ProgramRun run = RunIn(dir.path(), {"--web", "internal", "--listen", "nonsense"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(kStamp + "⚠️ Directory " + base +
                          "/data was open to group or others \\(mode 0755\\); made "
                          "private \\(0700\\)\n" +
                          kStamp + "⚠️ Directory " + base +
                          "/data/qor99 was open to group or others \\(mode 0770\\); "
                          "made private \\(0700\\)\n" +
                          kStamp + "Warning: Failed to load tokens: open " + base +
                          "/data/qor99/tokens.json: not a "
                          "regular file\n" +
                          kStamp + "Warning: Failed to load registry: open " + base +
                          "/data/qor99/registry.json: not a "
                          "regular file\n")))
      << run.err;
  EXPECT_EQ(std::filesystem::status(dir / "data").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "data/qor99").permissions(),
            std::filesystem::perms::owner_all);
}

// SIGTERM during a long load of the token database ends the program at once
// (status 1), rather than after the load. The signal is made pending before
// the program runs its first line: it is spawned with SIGTERM blocked and
// sent the signal at once, so it reaches the program wherever the start is.
TEST(ProgramStart, TerminationDuringALongLoadEndsTheProgram) {
  TempDir dir;
  std::filesystem::create_directories(dir / "data/qor99");
  for (const char* made : {"data", "data/qor99"})
    std::filesystem::permissions(dir / made, std::filesystem::perms::owner_all);
  {
    // About 30 MB: a few hundred milliseconds to read and parse.
    std::ofstream file(dir / "data/qor99/tokens.json");
    const std::string key(6500, 'A');
    file << "{\"servers\":{";
    for (int i = 0; i < 4500; ++i) {
      file << (i == 0 ? "" : ",") << "\"s" << i << "\":{\"server_id\":\"s" << i
           << "\",\"dilithium_private\":\"" << key << "\"}";
    }
    file << "},\"bootstrap_tokens\":{}}";
  }
  const std::string err_path = dir / "stderr.txt";
  const std::string out_path = dir / "stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = {QOR99_PROGRAM, "--web", "internal", "--listen", "127.0.0.1:1"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=dumb"};
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, QOR99_PROGRAM, &actions, &attributes, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = ReadFile(err_path);
  EXPECT_NE(ReadFile(out_path).find("Interrupted - memory zeroed"), std::string::npos);
  // The load never finished: the program ended in the middle of it.
  EXPECT_EQ(err.find("Loaded"), std::string::npos) << err;
}

}  // namespace
}  // namespace qor99::registry
