#include "web/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "registry/token_database.h"
#include "support.h"
#include "web/options.h"

namespace qor99::web {
namespace {

using testing::TempDirectory;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TokenFile, AMissingFileGetsAFreshTokenThatLaterStartsRead) {
  TempDirectory dir;
  const std::string path = (dir.path() / "token").string();
  Result<TokenFromFile> made = ReadOrCreateTokenFile(path);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(std::regex_match(std::string(made->token.View()), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(ReadText(path), std::string(made->token.View()) + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  Result<TokenFromFile> read = ReadOrCreateTokenFile(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_FALSE(read->created);
  EXPECT_EQ(read->token.View(), made->token.View());
  // Without the final line feed too.
  std::ofstream(path, std::ios::trunc) << std::string(64, 'a');
  EXPECT_EQ(ReadOrCreateTokenFile(path)->token.View(), std::string(64, 'a'));
}

TEST(TokenFile, RefusesWhatCannotBeTheOperatorsToken) {
  TempDirectory dir;
  const std::string path = (dir.path() / "token").string();
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string error;
  };
  const std::string token(64, 'b');
  const Case cases[] = {
      {"readable by others", token + "\n", 0644,
       "token file " + path +
           " is open to group or others (mode 0644); make it private: chmod 600 " + path},
      {"writable by the group", token + "\n", 0620,
       "token file " + path +
           " is open to group or others (mode 0620); make it private: chmod 600 " + path},
      {"upper case", std::string(64, 'B') + "\n", 0600,
       "token file " + path + " does not hold an access token (64 lower-case hex digits)"},
      {"too short", token.substr(1) + "\n", 0600,
       "token file " + path + " does not hold an access token (64 lower-case hex digits)"},
      {"two lines", token + "\n\n", 0600,
       "token file " + path + " does not hold an access token (64 lower-case hex digits)"},
      {"empty", "", 0600,
       "token file " + path + " does not hold an access token (64 lower-case hex digits)"},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    Result<TokenFromFile> read = ReadOrCreateTokenFile(path);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().Message(), c.error) << c.what;
  }

  // Not a regular file, or a link: not read (and a FIFO does not block).
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Result<TokenFromFile> fifo = ReadOrCreateTokenFile(path);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(),
            "cannot read the token file: open " + path + ": not a regular file");
  std::filesystem::remove(path);
  std::ofstream(dir.path() / "elsewhere") << token;
  std::filesystem::create_symlink(dir.path() / "elsewhere", path);
  EXPECT_FALSE(ReadOrCreateTokenFile(path));

  Result<TokenFromFile> nowhere = ReadOrCreateTokenFile((dir.path() / "missing/token").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Message().rfind("cannot write the token file: ", 0), 0u)
      << nowhere.error().Message();
}

// The command line's default and the token database's own are the same number.
TEST(Options, TheDefaultMaximumOfServersIsTheTokenDatabases) {
  EXPECT_EQ(static_cast<size_t>(Options().max_servers), registry::kDefaultMaxServers);
}

}  // namespace
}  // namespace qor99::web
