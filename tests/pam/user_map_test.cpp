// The mapping file from local accounts to QOR-99 usernames, and the files the
// module trusts: owned by root (here: by the test's own user), written by
// nobody else.
#include "pam/user_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pam/test_support.h"
#include "pam/trusted_file.h"

namespace qor99::pam {
namespace {

// Each line tries another piece of the format: a comment line, a run of spaces, a blank line,
// leading blanks with a tab and a trailing comment before \r\n, and a last line without a newline.
constexpr std::string_view kMap =
    "# local user      QOR-99 username\n"
    "alice             Ada.Lovelace:apple-banana-cherry.kavo\n"
    "\n"
    "  bob\tCharles.Babbage:delta-echo-fox.kavo   # the engine's author\r\n"
    "carol Grace.Hopper:golf-hotel-india.kavo";

TEST(UserMapTest, FindsTheMappedUsername) {
  struct Case {
    std::string local_user;
    std::optional<std::string> username;
  };
  // Names are compared exactly, so "Alice" does not find "alice". The last two rows make sure that
  // the blank line is not taken for an entry of the empty name, nor the comment line for one of a
  // user called "#".
  const std::vector<Case> cases = {
      {"alice", "Ada.Lovelace:apple-banana-cherry.kavo"},
      {"bob", "Charles.Babbage:delta-echo-fox.kavo"},
      {"carol", "Grace.Hopper:golf-hotel-india.kavo"},
      {"Alice", std::nullopt},
      {"mallory", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_user);
    // Two layers: the Result fails when the text is malformed, while an empty optional inside a
    // good Result means that the user has no mapping.
    Result<std::optional<std::string>> found = FindMappedUsername(kMap, c.local_user);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, c.username);
  }
  // An empty text is a valid map without entries, not an error.
  Result<std::optional<std::string>> empty = FindMappedUsername("", "alice");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST(UserMapTest, AMalformedLineRefusesTheWholeFile) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"alice\n", "line 1: expected a local user and a QOR-99 username"},
      {"alice a:b.kavo extra\n", "line 1: expected a local user and a QOR-99 username"},
      {"# ok\nalice Ada.Lovelace-apple.kavo\n",
       "line 2: \"Ada.Lovelace-apple.kavo\" is not a QOR-99 username "
       "(firstname.lastname:word1-word2-word3.kavo)"},
      {"alice Ada.Lovelace:apple.KAVO\n",
       "line 1: \"Ada.Lovelace:apple.KAVO\" is not a QOR-99 username "
       "(firstname.lastname:word1-word2-word3.kavo)"},
      {"alice a:b.kavo\nbob c:d.kavo\nalice e:f.kavo\n",
       "line 3: local user \"alice\" is mapped twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Whoever is asked for: a bad line further down refuses everybody.
    Result<std::optional<std::string>> found = FindMappedUsername(c.text, "bob");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), c.error);
  }
  // The shape is right here and only the length is wrong: 2 + 300 + 5 = 307 characters. The next
  // line shows that a single word after the colon is enough.
  EXPECT_FALSE(IsQOR99Username("a:" + std::string(300, 'b') + ".kavo"));
  EXPECT_TRUE(IsQOR99Username("a:b.kavo"));
}

TEST(TrustedFileTest, ReadsAFileOnlyItsOwnerMayWrite) {
  testing::TempDirectory dir;
  // Naming the test's own account as the required owner lets the checks run without root.
  const uid_t me = ::getuid();
  const std::string path = dir.Write("pam-users", "alice a:b.kavo\n", 0644);
  Result<std::string> text = ReadTrustedFile(path, 1024, me);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "alice a:b.kavo\n");
  EXPECT_TRUE(CheckTrustedFile(path, me));
  // A symbolic link is followed; what counts is the file it names.
  const std::string link = dir.Path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_TRUE(ReadTrustedFile(link, 1024, me));
}

TEST(TrustedFileTest, RefusedFiles) {
  testing::TempDirectory dir;
  const uid_t me = ::getuid();
  // Mode 0664 sets only the group's write bit and 0646 only that of others, so each of the two
  // bits is tested by itself.
  const std::string group_writable = dir.Write("group", "x", 0664);
  const std::string others_writable = dir.Write("others", "x", 0646);
  // One byte over the limit of 1024 that is passed below.
  const std::string large = dir.Write("large", std::string(1025, 'x'), 0644);
  const std::string fifo = dir.Path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a reader
  // that opened it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {group_writable, group_writable + ": writable by group or others"},
      {others_writable, others_writable + ": writable by group or others"},
      {large, large + ": larger than 1024 bytes"},
      {dir.Path(), dir.Path() + ": not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {dir.Path() + "/missing", dir.Path() + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> text = ReadTrustedFile(c.path, 1024, me);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.error);
  }
  // The error keeps the system's error code beside its text, so a caller can tell a missing file
  // from a refused one without comparing messages.
  EXPECT_TRUE(ReadTrustedFile(dir.Path() + "/missing", 1024, me)
                  .error()
                  .Is(std::errc::no_such_file_or_directory));
  // Another owner than the one required.
  const std::string mine = dir.Write("mine", "x", 0644);
  // Asks for an owner the file cannot have: if the test runs as uid 1000, the message names uid
  // 1001.
  Result<std::string> root_required = ReadTrustedFile(mine, 1024, me + 1);
  ASSERT_FALSE(root_required);
  EXPECT_EQ(root_required.error().Message(), mine + ": not owned by uid " + std::to_string(me + 1));
  // Without a third argument the required owner is root. Run as root, the file would meet that, so
  // the check is left out.
  if (me != 0) {
    EXPECT_EQ(ReadTrustedFile(mine, 1024).error().Message(), mine + ": not owned by root");
  }
}

}  // namespace
}  // namespace qor99::pam
