/*
 * Tests the data key and the values sealed with it. The first group writes key files with various
 * contents and modes into a temporary directory and checks which ones load and what the refusals
 * say. The second seals a text for one column and one row, then tries to open it with the row, the
 * column, the key or the bytes changed. A sealed value is bound to all of these, so it opens only
 * when each of them matches.
 */
#include "database/sealing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qor99::database {
namespace {

class DataKeyFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // literal.
    char templ[] = "/tmp/qor99-key-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    directory_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  // Removes the file of the previous case first, so that each case starts with a new one. The mode
  // is set by chmod because the umask can take bits away from a mode given at creation.
  std::string write(const std::string& text, mode_t mode) {
    const std::string path = directory_ + "/key";
    ::unlink(path.c_str());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode changes and the path is returned.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string directory_;
};

const std::string kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST_F(DataKeyFile, ReadsSixtyFourHexDigits) {
  for (const std::string& text : {kHexKey, kHexKey + "\n", kHexKey + "\r\n"}) {
    Result<DataKey> key = DataKey::Load(write(text, 0600));
    EXPECT_TRUE(key.has_value()) << key.error().Message();
  }
}

TEST_F(DataKeyFile, RefusesWhatIsNotAPrivateKeyFile) {
  const std::string path = directory_ + "/key";
  struct Case {
    std::string text;
    mode_t mode;
    std::string message;
  };
  // Each case breaks one rule alone: 62 digits after substr(2), 66 with "00" added, and 64
  // characters of which two are not hex digits. The two open modes come with a valid key, so only
  // the mode can be the reason.
  const Case cases[] = {
      {kHexKey, 0644,
       "data key file " + path +
           " is open to group or others (mode 0644); make it private: "
           "chmod 600 " +
           path},
      {kHexKey, 0640,
       "data key file " + path +
           " is open to group or others (mode 0640); make it private: "
           "chmod 600 " +
           path},
      {kHexKey.substr(2), 0600, "data key file " + path + " must hold 64 hex digits"},
      {kHexKey + "00", 0600, "data key file " + path + " must hold 64 hex digits"},
      {"zz" + kHexKey.substr(2), 0600, "data key file " + path + " must hold 64 hex digits"},
      {"", 0600, "data key file " + path + " must hold 64 hex digits"},
      {std::string(10000, 'a'), 0600, "data key file " + path + " must hold 64 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<DataKey> key = DataKey::Load(write(c.text, c.mode));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), c.message);
  }
  EXPECT_EQ(DataKey::Load(directory_).error().Message(),
            "data key file " + directory_ + ": not a regular file");
  EXPECT_EQ(DataKey::Load(directory_ + "/missing").error().Message(),
            "data key file " + directory_ + "/missing: No such file or directory");
}

TEST(Sealing, OpensOnlyForItsColumnRowAndKey) {
  const Bytes key_bytes(32, 7);
  const DataKey key = DataKey::FromBytes(key_bytes).value();
  const DataKey other = DataKey::FromBytes(Bytes(32, 8)).value();
  const std::string secret = "pepper of server one";
  const Bytes sealed = key.Seal(AsBytes(secret), "servers.secrets", "server-1").value();
  // One version byte, the nonce, as many bytes as the secret has (20 here) and the tag, with no
  // padding.
  EXPECT_EQ(sealed.size(), 1 + kSealNonceBytes + secret.size() + kSealTagBytes);
  EXPECT_EQ(std::string_view(AsText(sealed)).find(secret), std::string_view::npos);

  Result<SecureBytes> opened = key.Open(sealed, "servers.secrets", "server-1");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(AsText(*opened), secret);

  // Two seals of one value differ (a fresh nonce each).
  EXPECT_NE(sealed, key.Seal(AsBytes(secret), "servers.secrets", "server-1").value());

  // A wrong row, column or key and a changed byte all give this one message, so it does not tell
  // which of them was wrong.
  const std::string refused = "sealed value does not open with this data key";
  EXPECT_EQ(key.Open(sealed, "servers.secrets", "server-2").error().Message(), refused);
  EXPECT_EQ(key.Open(sealed, "bootstrap_tokens.token", "server-1").error().Message(), refused);
  EXPECT_EQ(other.Open(sealed, "servers.secrets", "server-1").error().Message(), refused);
  Bytes changed = sealed;
  changed.back() ^= 1;
  EXPECT_EQ(key.Open(changed, "servers.secrets", "server-1").error().Message(), refused);
  // A value that is too short, or whose first byte is another version, is refused for its form
  // with a message of its own.
  EXPECT_EQ(key.Open(Bytes(5, 1), "servers.secrets", "server-1").error().Message(),
            "sealed value is malformed");
  Bytes wrong_version = sealed;
  wrong_version[0] = 2;
  EXPECT_EQ(key.Open(wrong_version, "servers.secrets", "server-1").error().Message(),
            "sealed value is malformed");
}

}  // namespace
}  // namespace qor99::database
