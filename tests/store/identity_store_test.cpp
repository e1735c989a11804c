/*
 * Drives the identity store through real files: saving, loading, listing, deleting and creating
 * its directory. The fixture makes a new store in an "identities" subdirectory for each of its
 * tests, which leaves room beside it for files the store must not reach. Round trips go through
 * SaveIdentity and LoadIdentity, while records sealed by SealWithPbkdf2 and written by Put feed
 * the loader settings and damage that SaveIdentity does not produce. Failures are mostly compared
 * by message, because the message names the step that refused.
 */
#include "store/identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "crypto/crypto.h"
#include "engine/identity_json.h"
#include "store/temp_dir.h"
#include "support/sample_identities.h"

namespace qor99::store {
namespace {

using testing::Entries;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr const char* kInvalidName =
    "invalid filename: must be a plain name inside the store directory";
// One text serves a wrong passphrase and damaged data alike, since a failed GCM tag check cannot
// tell them apart.
constexpr const char* kDecryptionFailed =
    "decryption failed (wrong passphrase?): cipher: message authentication failed";

// The three kinds, with names of their own (the file names below follow
// them) and a server with public keys of their real sizes.
engine::Identity User() {
  engine::Identity user = test_support::SampleUser("w1-w2");
  user.first_name = "First";
  user.last_name = "Last";
  // Dots and the colon turn into "_" in the file name, so this gives
  // "user_First_Last_w1-w2_kavo_7.enc.json", with the index at the end.
  user.user_identity = "First.Last:w1-w2.kavo";
  return user;
}

engine::Identity Device() { return test_support::SampleDevice(); }

engine::Identity Server() {
  engine::Identity server = test_support::SampleServer("s1", "m-n-o-p");
  // The index is not part of a server's file name, which is built from the server ID:
  // "server_s1.enc.json".
  server.index = 4242;
  server.device_id = 4242;
  server.device_name = "i-j.k-l.kavo";
  server.version = 2;
  server.dilithium_public_key.clear();
  server.ed25519_public_key.clear();
  // The cast wraps at 256, so the pattern is not a plain count: i = 37 gives 259, stored as 3.
  for (int i = 0; i < 2592; ++i) server.dilithium_public_key.push_back(static_cast<uint8_t>(i * 7));
  for (int i = 0; i < 32; ++i) server.ed25519_public_key.push_back(static_cast<uint8_t>(255 - i));
  return server;
}

// An identity file made by hand with PBKDF2, as older versions wrote them.
// Returns its record as JSON so that tests can change members before writing.
json::Value SealWithPbkdf2(std::string_view plaintext, std::string_view passphrase,
                           uint32_t iterations) {
  // The sizes are a 16-byte salt, the 12-byte nonce the loader insists on, and a 32-byte key for
  // AES-256.
  Result<SecureBytes> salt = crypto::RandomBytes(16);
  Result<SecureBytes> nonce = crypto::RandomBytes(12);
  Result<SecureBytes> key = crypto::Pbkdf2HmacSha256(AsBytes(passphrase), *salt, iterations, 32);
  Result<Bytes> sealed = crypto::Aes256GcmSeal(*key, *nonce, AsBytes(plaintext));
  // An ASSERT cannot be used here, because it returns without a value and this function returns
  // one.
  EXPECT_TRUE(sealed);
  json::Value file = json::Value::object();
  file["version"] = 1;
  file["encrypted_data"] = Base64Encode(*sealed);
  file["salt"] = Base64Encode(*salt);
  file["nonce"] = Base64Encode(*nonce);
  file["created_at"] = "2020-01-02T03:04:05Z";
  // No "iterations" member is written, and the loader then assumes 100000. A caller that seals
  // with another count must add the member itself, or the file will not open.
  file["kdf"] = "pbkdf2";
  return file;
}

std::string IdentityPlaintext(const engine::Identity& identity) {
  return json::MarshalIndent(engine::ToJSON(identity));
}

// True when `text` has a digit wherever `shape` has a 9 and the same
// character everywhere else.
bool HasShape(std::string_view text, std::string_view shape) {
  // Comparing the sizes first also keeps shape[i] within range in the loop.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // For a shape of "99-9", "12-3" passes; "1x-3" fails at the missing digit and "12+3" at the
    // separator.
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

class IdentityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<IdentityStore> store = NewIdentityStore(dir_ / "identities");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use store_
    // without checking it.
    ASSERT_TRUE(store) << store.error().Message();
    store_.emplace(*store);
  }

  // Joins the text without checking the name, so tests can also reach places the store refuses,
  // such as "a/b.enc.json".
  std::string PathOf(const std::string& name) const { return dir_ / ("identities/" + name); }

  // Writes a record into the store with mode 0600.
  void Put(const std::string& name, const json::Value& file) {
    WriteFile(PathOf(name), json::MarshalIndent(file));
  }

  // The error text of loading `name`, or "" when it loads.
  std::string LoadError(const std::string& name, std::string_view passphrase = kPassphrase) {
    Result<engine::Identity> loaded = store_->LoadIdentity(name, passphrase);
    return loaded ? "" : loaded.error().Message();
  }

  TempDir dir_;
  // Empty until SetUp fills it, because the store comes out of a Result that may hold an error
  // instead.
  std::optional<IdentityStore> store_;
};

TEST_F(IdentityStoreTest, LoadsWhatWasSaved) {
  struct Case {
    engine::Identity identity;
    std::string name;
  } cases[] = {
      {User(), "user_First_Last_w1-w2_kavo_7.enc.json"},
      {Device(), "user__1000.enc.json"},
      {Server(), "server_s1.enc.json"},
  };
  for (const Case& c : cases) {
    Result<std::string> path = store_->SaveIdentity(c.identity, kPassphrase);
    ASSERT_TRUE(path) << path.error().Message();
    // Saving returns the full path, whereas loading takes the bare name within the store.
    EXPECT_EQ(*path, PathOf(c.name));
    Result<engine::Identity> loaded = store_->LoadIdentity(c.name, kPassphrase);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(*loaded, c.identity) << c.name;
  }
}

TEST_F(IdentityStoreTest, WritesTheFileFormat) {
  engine::Identity user = User();
  ASSERT_TRUE(store_->SaveIdentity(user, kPassphrase));
  std::string path = PathOf("user_First_Last_w1-w2_kavo_7.enc.json");
  EXPECT_EQ(Mode(path), 0600);

  std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  json::Value file = json::Value::parse(text);
  EXPECT_EQ(json::MarshalIndent(file), text);  // two-space indentation, nothing else
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  // There is no "iterations" member, because an Argon2id record leaves the count at zero and zero
  // is omitted.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "encrypted_data", "salt", "nonce",
                                            "created_at", "kdf"}));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["kdf"], "argon2id");
  std::string salt_text = file["salt"].get<std::string>();
  std::string nonce_text = file["nonce"].get<std::string>();
  std::string created_at = file["created_at"].get<std::string>();
  // Base64 turns three bytes into four characters and pads the rest: 16 bytes give 5 * 4 + 4 = 24
  // characters, and 12 bytes give exactly 16.
  EXPECT_EQ(salt_text.size(), 24u);
  EXPECT_EQ(nonce_text.size(), 16u);
  // The time and the zone depend on the machine, so the shape alone is checked: "Z" or a signed
  // offset.
  EXPECT_TRUE(HasShape(created_at, "9999-99-99T99:99:99Z") ||
              HasShape(created_at, "9999-99-99T99:99:99+99:99") ||
              HasShape(created_at, "9999-99-99T99:99:99-99:99"))
      << created_at;

  // The contents open with a key derived independently with the file's
  // parameters, to the identity's indented JSON.
  Result<Bytes> salt = Base64Decode(salt_text);
  Result<Bytes> nonce = Base64Decode(nonce_text);
  Result<Bytes> sealed = Base64Decode(file["encrypted_data"].get<std::string>());
  ASSERT_TRUE(salt && nonce && sealed);
  // These cost settings are not stored in the file, as the list of members above shows. Changing
  // them in the store would derive other keys and leave existing files unreadable, and this test
  // would fail.
  Result<SecureBytes> key = crypto::Argon2id(
      AsBytes(kPassphrase), *salt, {.time_cost = 1, .memory_kib = 65536, .lanes = 4, .length = 32});
  ASSERT_TRUE(key);
  Result<SecureBytes> plaintext = crypto::Aes256GcmOpen(*key, *nonce, *sealed);
  ASSERT_TRUE(plaintext) << plaintext.error().Message();
  EXPECT_EQ(plaintext->View(), IdentityPlaintext(user));
}

TEST_F(IdentityStoreTest, WrongPassphraseOrAnyChangedByteFailsDecryption) {
  // The server is used for its 2592-byte key, which makes the ciphertext long enough to have a
  // byte 1500 to change.
  ASSERT_TRUE(store_->SaveIdentity(Server(), kPassphrase));
  const std::string name = "server_s1.enc.json";
  const json::Value saved = json::Value::parse(ReadFile(PathOf(name)));

  // Flips one bit of byte `at` (negative: from the end) of a Base64 member.
  auto flip = [](const char* member, int at) {
    // Copies the member name and the position, because this function is stored in the table and
    // runs after flip has returned.
    return [=](json::Value& file) {
      Bytes bytes = *Base64Decode(file[member].get<std::string>());
      // A negative position counts back from the end: with 3000 bytes, -1 picks byte 2999. The
      // authentication tag comes last in the sealed data, so that is a byte of the tag.
      bytes[at >= 0 ? static_cast<size_t>(at) : bytes.size() - static_cast<size_t>(-at)] ^= 0x01;
      file[member] = Base64Encode(bytes);
    };
  };
  struct Case {
    const char* what;
    std::string_view passphrase;
    std::function<void(json::Value&)> change;
  } cases[] = {
      {"wrong passphrase", "correct horse battery stapler", [](json::Value&) {}},
      {"first ciphertext byte", kPassphrase, flip("encrypted_data", 0)},
      {"middle ciphertext byte", kPassphrase, flip("encrypted_data", 1500)},
      {"last tag byte", kPassphrase, flip("encrypted_data", -1)},
      {"salt", kPassphrase, flip("salt", 3)},
      {"nonce", kPassphrase, flip("nonce", 11)},
  };
  for (const Case& c : cases) {
    // Starts from the saved record again, so that a case carries one change and not those of the
    // cases before it.
    json::Value file = saved;
    c.change(file);
    Put(name, file);
    // The causes differ but the result is the same: another passphrase or salt derives another
    // key, and a changed nonce, ciphertext or tag no longer matches the authentication.
    EXPECT_EQ(LoadError(name, c.passphrase), kDecryptionFailed) << c.what;
  }
}

TEST_F(IdentityStoreTest, RefusesFilesNotExactlyOwnerReadWrite) {
  Put("f.enc.json", SealWithPbkdf2(IdentityPlaintext(User()), kPassphrase, 100000));
  // Loading once at mode 0600 shows that the record itself is good, so the refusals below come
  // from the mode alone.
  ASSERT_EQ(LoadError("f.enc.json"), "");
  struct Case {
    mode_t mode;
    const char* text;
  } cases[] = {
      {0644, "insecure file permissions: 644"}, {0400, "insecure file permissions: 400"},
      {0640, "insecure file permissions: 640"}, {0700, "insecure file permissions: 700"},
      {0604, "insecure file permissions: 604"}, {0660, "insecure file permissions: 660"},
  };
  // The mode must be exactly 0600. Even 0400, which grants less, is refused.
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(PathOf("f.enc.json").c_str(), c.mode), 0);
    EXPECT_EQ(LoadError("f.enc.json"), c.text);
  }
}

TEST_F(IdentityStoreTest, ReadsPbkdf2FilesWithTheirIterationCount) {
  struct Case {
    std::optional<int64_t> iterations_member;  // written into the file when set
    uint32_t iterations_used;                  // when the file was sealed
    bool opens;
  } cases[] = {
      {std::nullopt, 100000, true}, {0, 100000, true},     {1000, 1000, true},
      {std::nullopt, 1000, false},  {1000, 100000, false},
  };
  for (const Case& c : cases) {
    // A missing or zero member stands for 100000. A file sealed with 1000 rounds but lacking the
    // member is therefore tried with 100000, gets the wrong key and fails like a wrong passphrase.
    json::Value file = SealWithPbkdf2(IdentityPlaintext(Device()), kPassphrase, c.iterations_used);
    if (c.iterations_member) file["iterations"] = *c.iterations_member;
    Put("old.enc.json", file);
    Result<engine::Identity> loaded = store_->LoadIdentity("old.enc.json", kPassphrase);
    if (c.opens) {
      ASSERT_TRUE(loaded) << loaded.error().Message();
      EXPECT_EQ(*loaded, Device());
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Message(), kDecryptionFailed) << c.iterations_used;
    }
  }
}

TEST_F(IdentityStoreTest, RefusesUnknownKdfsAndImpossibleIterationCounts) {
  // KDF names are matched with their case, and an empty name is refused rather than given a
  // default. The count 4294967296 does not fit 32 bits: narrowed too early it would become 0,
  // which means the default, and the limit would be missed.
  struct Case {
    const char* kdf;
    std::optional<int64_t> iterations;
    const char* text;
  } cases[] = {
      {"scrypt", std::nullopt, "unsupported KDF: scrypt"},
      {"Argon2id", std::nullopt, "unsupported KDF: Argon2id"},
      {"PBKDF2", std::nullopt, "unsupported KDF: PBKDF2"},
      {"", std::nullopt, "unsupported KDF: "},
      {"pbkdf2", -1, "invalid PBKDF2 iteration count: -1"},
      // A file cannot ask for hours of work: beyond 100 times the default
      // count it is refused before any derivation.
      {"pbkdf2", 10000001,
       "unsupported KDF parameters: pbkdf2 with 10000001 iterations (at most 10000000)"},
      {"pbkdf2", 4294967295,
       "unsupported KDF parameters: pbkdf2 with 4294967295 iterations (at most 10000000)"},
      {"pbkdf2", 4294967296,
       "unsupported KDF parameters: pbkdf2 with 4294967296 iterations (at most 10000000)"},
  };
  for (const Case& c : cases) {
    // One round is enough, since these files are refused for their settings and their contents are
    // never opened.
    json::Value file = SealWithPbkdf2(IdentityPlaintext(User()), kPassphrase, 1);
    file["kdf"] = c.kdf;
    if (c.iterations) file["iterations"] = *c.iterations;
    Put("f.enc.json", file);
    EXPECT_EQ(LoadError("f.enc.json"), c.text);
  }
}

TEST_F(IdentityStoreTest, RefusesANonceThatIsNotTwelveBytes) {
  // Zero bytes encode to an empty string, which must be reported as a nonce of size 0 and not as a
  // decoding error.
  for (size_t size : {0, 8, 11, 13, 16}) {
    json::Value file = SealWithPbkdf2(IdentityPlaintext(User()), kPassphrase, 1);
    file["iterations"] = 1;
    file["nonce"] = Base64Encode(Bytes(size, 0x42));
    Put("f.enc.json", file);
    EXPECT_EQ(LoadError("f.enc.json"),
              "invalid nonce size: got " + std::to_string(size) + " bytes, want 12");
  }
}

TEST_F(IdentityStoreTest, NamesTheStepThatFoundTheDamage) {
  json::Value good = SealWithPbkdf2(IdentityPlaintext(User()), kPassphrase, 1);
  // Must match the single round used for sealing; without it the loader would try 100000 rounds
  // and decryption would fail first.
  good["iterations"] = 1;
  // Decrypts without error and is valid JSON, but an array is no identity, so loading gets as far
  // as its last step.
  json::Value not_identity = SealWithPbkdf2("[1, 2, 3]", kPassphrase, 1);
  not_identity["iterations"] = 1;
  // Changes one member of a copy of the good record, so the error can be traced to that member.
  auto with = [&](const char* member, json::Value value) {
    json::Value file = good;
    file[member] = std::move(value);
    return json::MarshalIndent(file);
  };
  struct Case {
    std::string text;
    const char* prefix;
  } cases[] = {
      {"this is not JSON", "failed to parse encrypted file: "},
      {json::MarshalIndent(good) + "\n{}", "failed to parse encrypted file: "},
      {with("salt", 16), "failed to parse encrypted file: "},
      {with("iterations", "1"), "failed to parse encrypted file: "},
      {with("encrypted_data", "%%%%"), "failed to decode ciphertext: "},
      {with("salt", "not*base64"), "failed to decode salt: "},
      {with("nonce", "AAAAAAAAAAAAAAA"), "failed to decode nonce: "},
      {json::MarshalIndent(not_identity), "failed to unmarshal identity: "},
  };
  for (const Case& c : cases) {
    // Written as raw text because Put takes a JSON value and could not produce text that fails to
    // parse.
    WriteFile(PathOf("f.enc.json"), c.text);
    std::string error = LoadError("f.enc.json");
    EXPECT_TRUE(error.starts_with(c.prefix)) << error << "\nfor\n" << c.text;
  }
}

TEST_F(IdentityStoreTest, LoadingAMissingFileKeepsTheSystemCode) {
  Result<engine::Identity> loaded = store_->LoadIdentity("user__1000.enc.json", kPassphrase);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Message().starts_with("failed to read encrypted file: "))
      << loaded.error().Message();
  // The system code must survive the added prefix, so that a caller can recognise a missing file
  // without reading the message.
  EXPECT_TRUE(loaded.error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(IdentityStoreTest, ListsOnlyIdentityFilesSortedByName) {
  Result<std::vector<std::string>> empty = store_->ListIdentities();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // Two of the five names end in ".enc.json"; the last two merely contain it. The content "{}"
  // would not load, which shows that listing does not depend on what the files hold.
  for (const char* name : {"user__1000.enc.json", "server_s1.enc.json", "notes.json",
                           "b.enc.json.bak", ".server_s2.enc.json.Ab12Cd"}) {
    WriteFile(PathOf(name), "{}");
  }
  ASSERT_EQ(::mkdir(PathOf("sub").c_str(), 0700), 0);
  Result<std::vector<std::string>> names = store_->ListIdentities();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"server_s1.enc.json", "user__1000.enc.json"}));

  std::filesystem::remove_all(dir_ / "identities");
  // A store directory that has vanished is an error, unlike an empty one, which gives an empty
  // list.
  EXPECT_TRUE(store_->ListIdentities().error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(IdentityStoreTest, DeleteOverwritesTheContentsBeforeRemoving) {
  // A second link outside the store keeps the file's blocks visible.
  struct Case {
    std::string content;
  } cases[] = {{"{\"encrypted_data\": \"secret\"}"}, {""}};
  for (const Case& c : cases) {
    WriteFile(PathOf("x.enc.json"), c.content);
    // The link from the first round is removed before the next one, because link refuses a name
    // that already exists.
    std::string witness = dir_ / "witness";
    ::unlink(witness.c_str());
    ASSERT_EQ(::link(PathOf("x.enc.json").c_str(), witness.c_str()), 0);
    Result<> deleted = store_->DeleteIdentity("x.enc.json");
    ASSERT_TRUE(deleted) << deleted.error().Message();
    // Mode gives -1 when there is nothing at the path.
    EXPECT_EQ(Mode(PathOf("x.enc.json")), -1);
    EXPECT_EQ(ReadFile(witness), std::string(c.content.size(), '\0'));
  }
}

TEST_F(IdentityStoreTest, DeletingAMissingNameGivesTheSystemsNotFound) {
  Result<> deleted = store_->DeleteIdentity("user__1000.enc.json");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(std::errc::no_such_file_or_directory))
      << deleted.error().Message();
}

TEST_F(IdentityStoreTest, RefusesNamesOutsideTheStoreWithoutTouchingAnything) {
  // Files the refused names would reach if they were used.
  WriteFile(dir_ / "x.enc.json", "outside");
  ASSERT_EQ(::mkdir(PathOf("a").c_str(), 0700), 0);
  WriteFile(PathOf("a/b.enc.json"), "nested");
  // The name "x\0.enc.json" ends at its NUL when handed to the system as a C string, so an
  // unchecked call would open or remove this file "x".
  std::string probe = PathOf("x");
  WriteFile(probe, "truncated");

  using namespace std::string_literals;
  for (const std::string& name : {"../x.enc.json"s, "a/b.enc.json"s, ".."s, "x\0.enc.json"s}) {
    EXPECT_EQ(LoadError(name), kInvalidName);
    Result<> deleted = store_->DeleteIdentity(name);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Message(), kInvalidName);
  }
  // Here the refused part comes from the identity: the names become "server_../x.enc.json",
  // "server_a/b.enc.json", "server_...enc.json" and "user_a/b_7.enc.json". The third has no slash
  // and is refused for its two dots in a row.
  engine::Identity servers[] = {Server(), Server(), Server(), User()};
  servers[0].server_id = "../x";
  servers[1].server_id = "a/b";
  servers[2].server_id = "..";
  servers[3].user_identity = "a/b";
  for (const engine::Identity& identity : servers) {
    Result<std::string> saved = store_->SaveIdentity(identity, kPassphrase);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), kInvalidName);
  }
  EXPECT_EQ(ReadFile(dir_ / "x.enc.json"), "outside");
  EXPECT_EQ(ReadFile(PathOf("a/b.enc.json")), "nested");
  EXPECT_EQ(ReadFile(probe), "truncated");
  // The listing would also show a temporary file left by a refused save.
  EXPECT_EQ(Entries(dir_ / "identities"), (std::set<std::string>{"a", "x"}));
  EXPECT_EQ(Entries(PathOf("a")), std::set<std::string>{"b.enc.json"});
}

TEST_F(IdentityStoreTest, SavingAgainReplacesTheFileWithFreshSaltAndNonce) {
  const std::string name = "user_First_Last_w1-w2_kavo_7.enc.json";
  ASSERT_TRUE(store_->SaveIdentity(User(), kPassphrase));
  json::Value first = json::Value::parse(ReadFile(PathOf(name)));
  // Loosens the old file so that the 0600 found below must come from the second save.
  ASSERT_EQ(::chmod(PathOf(name).c_str(), 0644), 0);

  engine::Identity changed = User();
  // The version is not part of the file name, so this identity lands on the same file, and the
  // later load can tell which save it reads.
  changed.version = 3;
  // Replacing a file does not need the passphrase it was sealed with.
  ASSERT_TRUE(store_->SaveIdentity(changed, "another passphrase"));
  json::Value second = json::Value::parse(ReadFile(PathOf(name)));
  EXPECT_NE(first["salt"], second["salt"]);
  // GCM loses its protection when a nonce is used twice with one key, so neither value may be
  // carried over from the old file.
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_EQ(Mode(PathOf(name)), 0600);
  EXPECT_EQ(Entries(dir_ / "identities"), std::set<std::string>{name});
  Result<engine::Identity> loaded = store_->LoadIdentity(name, "another passphrase");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, changed);
}

TEST_F(IdentityStoreTest, AFailedWriteLeavesNoTemporaryFile) {
  // A directory where the file should go makes the final rename fail.
  ASSERT_EQ(::mkdir(PathOf("server_s1.enc.json").c_str(), 0700), 0);
  Result<std::string> saved = store_->SaveIdentity(Server(), kPassphrase);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("failed to write encrypted file: rename "))
      << saved.error().Message();
  EXPECT_EQ(Entries(dir_ / "identities"), std::set<std::string>{"server_s1.enc.json"});
}

TEST(NewIdentityStore, CreatesTheDirectoryOwnerOnly) {
  TempDir dir;
  mode_t old_umask = ::umask(022);
  Result<IdentityStore> store = NewIdentityStore(dir / "data/identities");
  ::umask(old_umask);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(store->BaseDir(), dir / "data/identities");
  // The parent directory is created by the same call and must be as private as the store itself.
  EXPECT_EQ(Mode(dir / "data"), 0700);
  EXPECT_EQ(Mode(dir / "data/identities"), 0700);
}

TEST(NewIdentityStore, ReportsAFileInTheWay) {
  TempDir dir;
  WriteFile(dir / "data", "not a directory");
  Result<IdentityStore> store = NewIdentityStore(dir / "data/identities");
  ASSERT_FALSE(store);
  // The message names "data", the part of the path that blocked the creation, and not the full
  // path that was asked for.
  EXPECT_EQ(store.error().Message(),
            "failed to create store directory: mkdir " + (dir / "data") + ": Not a directory");
}

}  // namespace
}  // namespace qor99::store
