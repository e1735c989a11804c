/*
 * Checks that servers and bootstrap tokens survive in one JSON file: what is written, what is
 * accepted on reading, and what is left after a failed save, a damaged file or a killed process.
 * Most tests give a database a hand-moved clock and no background flush, so a save happens when a
 * call, an explicit flush or the destructor makes it. A second database on the same directory then
 * plays the restarted program and reads the file through loadTokens. The rest covers the rules
 * kept in memory: token expiry, removal of abandoned servers, the server limit and the conversion
 * between identities and records.
 */
#include "registry/token_database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "registry/support.h"
#include "store/file_io.h"
#include "support/eventually.h"

namespace qor99::registry {
namespace {

using qor99::test_support::Eventually;
using store::testing::Entries;
using store::testing::Mode;
using store::testing::ReadFile;
using store::testing::TempDir;
using store::testing::WriteFile;
using testing::Console;
using testing::ManualClock;
using testing::ManualOptions;
using testing::SampleServer;
using testing::ZoneGuard;

// The database directory inside a test's temporary directory.
std::string DataDir(const TempDir& dir) { return dir / "data/qor99"; }

// True if any line contains the text; the position in the line does not matter.
bool Contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Compares member by member, so that a failure names the member that was lost. A member added to
// the record has to be added here too, or the round-trip test will not notice when it is not
// saved.
void ExpectSameRecord(const ServerRegistration& a, const ServerRegistration& b) {
  EXPECT_EQ(a.server_id, b.server_id);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_EQ(a.device_name, b.device_name);
  EXPECT_EQ(a.dilithium_public, b.dilithium_public);
  EXPECT_EQ(a.dilithium_private, b.dilithium_private);
  EXPECT_EQ(a.ed25519_public, b.ed25519_public);
  EXPECT_EQ(a.ed25519_private, b.ed25519_private);
  EXPECT_EQ(a.pepper, b.pepper);
  EXPECT_EQ(a.master_mnemonic.View(), b.master_mnemonic.View());
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.registered_at, b.registered_at);
  EXPECT_EQ(a.last_seen, b.last_seen);
  EXPECT_EQ(a.expires_at, b.expires_at);
  EXPECT_EQ(a.bootstrap_token, b.bootstrap_token);
  EXPECT_EQ(a.token_expires_at, b.token_expires_at);
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.token_delivered, b.token_delivered);
  EXPECT_EQ(a.awaiting_bootstrap, b.awaiting_bootstrap);
  EXPECT_EQ(a.revoked, b.revoked);
}

// Pins the file byte for byte, including indentation, member order and which members are left out,
// because existing files and other readers depend on it.
TEST(TokenDatabase, WritesTheFileExactly) {
  ZoneGuard zone("UTC");
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  // A master-secret registration: no private material, no device name; and a
  // token stored for a server without a record.
  ServerRegistration record;
  record.server_id = "s1";
  record.fingerprint = "fp";
  record.dilithium_public = Bytes{0xff};
  record.registered_at = clock.wall;
  record.last_seen = clock.wall;
  record.expires_at = clock.wall.Add(kServerLifetime);
  // The record has no token of its own and RegisterServer does not copy one into it; that is why
  // its token_expires_at is the zero time in the file while "tok" stands under bootstrap_tokens.
  database.RegisterServer(std::move(record), BootstrapTokenInfo{"tok", clock.wall});
  // Stored after s1 but expected before it: the file lists entries by ID, not by order of arrival.
  database.StoreBootstrapToken("s0", "other");
  // The record has no token of its own in the file; its token lives in the
  // token store.
  const std::string expected = R"({
  "servers": {
    "s1": {
      "server_id": "s1",
      "fingerprint": "fp",
      "dilithium_public": "/w==",
      "dilithium_private": "",
      "ed25519_public": "",
      "ed25519_private": "",
      "pepper": "",
      "master_mnemonic": "",
      "registered_at": "2026-03-01T09:15:02.5Z",
      "last_seen": "2026-03-01T09:15:02.5Z",
      "expires_at": "2026-03-02T09:15:02.5Z",
      "token_expires_at": "0001-01-01T00:00:00Z"
    }
  },
  "bootstrap_tokens": {
    "s0": {
      "Token": "other",
      "ExpiresAt": "2027-03-01T09:15:02.5Z"
    },
    "s1": {
      "Token": "tok",
      "ExpiresAt": "2026-03-01T09:15:02.5Z"
    }
  }
})";
  EXPECT_EQ(ReadFile(database.Path()), expected);
  // The file holds private keys and tokens, so it and both directories made for it are closed to
  // group and others.
  EXPECT_EQ(Mode(database.Path()), 0600);
  EXPECT_EQ(Mode(DataDir(dir)), 0700);
  EXPECT_EQ(Mode(dir / "data"), 0700);
  EXPECT_TRUE(console.Lines().empty());
}

TEST(TokenDatabase, AnEmptyDatabaseIsWrittenWithEmptyObjects) {
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  ASSERT_TRUE(database.saveTokens());
  // Empty maps are written as {} and not as null, although loading accepts null as well.
  EXPECT_EQ(ReadFile(database.Path()), "{\n  \"servers\": {},\n  \"bootstrap_tokens\": {}\n}");
}

// Saves, loads and saves again under two zones. The second zone writes times with an offset such
// as +01:00, which must read back as the same instant and be written again unchanged.
TEST(TokenDatabase, SavedRecordsLoadBackTheSame) {
  for (const char* zone_name : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ZoneGuard zone(zone_name);
    TempDir dir;
    ManualClock clock;
    Console console;
    ServerRegistration full = SampleServer("a", clock.wall);
    ServerRegistration bare;  // every time the zero time, every member empty
    bare.server_id = "b";
    {
      // Ends with the block, so the first database is gone before another one opens the same
      // directory.
      TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
      database.RegisterServer(SampleServer("a", clock.wall),
                              BootstrapTokenInfo{full.bootstrap_token, full.token_expires_at});
      database.RegisterServer(ServerRegistration(bare), BootstrapTokenInfo{"t", Timestamp()});
    }
    std::string first = ReadFile(DataDir(dir) + "/tokens.json");

    TokenDatabase loaded(ManualOptions(DataDir(dir), clock, console));
    loaded.loadTokens();
    EXPECT_EQ(console.Lines(),
              std::vector<std::string>{"✅ Loaded 2 servers and 2 tokens from disk"});
    ExpectSameRecord(*loaded.Store().Server("a"), full);
    // The empty record checks that zero times and empty members come back as they were, not as the
    // current time or an error.
    ExpectSameRecord(*loaded.Store().Server("b"), bare);
    EXPECT_TRUE(loaded.Store().Server("b")->token_expires_at.IsZero());
    EXPECT_TRUE(loaded.Store().Token("b")->expires_at.IsZero());
    // Written again, the file is the same byte for byte.
    ASSERT_TRUE(loaded.saveTokens());
    // A load followed by a save must not change the file, or each restart would alter it a little.
    EXPECT_EQ(ReadFile(loaded.Path()), first) << zone_name;
  }
}

// Reading is more lenient than writing: null stands for an empty object, member names match in any
// case and unknown members are skipped.
TEST(TokenDatabase, LoadsWhatTheFileHolds) {
  struct Case {
    const char* name;
    const char* content;
    size_t servers;
    size_t tokens;
  };
  // A null record still counts as a server, with its members left empty, so that row expects 1
  // server and 0 tokens.
  const Case cases[] = {
      {"null objects", R"({"servers":null,"bootstrap_tokens":null})", 0, 0},
      {"null document", "null", 0, 0},
      {"empty document", "{}", 0, 0},
      {"names in another case, unknown members",
       R"({"SERVERS":{"x":{"Server_ID":"x","extra":1}},"Bootstrap_Tokens":{"x":{"token":"t","expiresat":null}}})",
       1, 1},
      {"null record", R"({"servers":{"x":null},"bootstrap_tokens":{}})", 1, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ManualClock clock;
    Console console;
    ASSERT_TRUE(store::MakeDirectories(DataDir(dir), 0700));
    WriteFile(DataDir(dir) + "/tokens.json", c.content);
    TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
    database.loadTokens();
    EXPECT_EQ(console.Lines(),
              std::vector<std::string>{"✅ Loaded " + std::to_string(c.servers) + " servers and " +
                                       std::to_string(c.tokens) + " tokens from disk"})
        << c.name;
    EXPECT_EQ(database.Store().Servers().size(), c.servers) << c.name;
    EXPECT_EQ(database.Store().Tokens().size(), c.tokens) << c.name;
  }
}

// The first start is an ordinary case: no warning is printed, and loading does not create the
// directory.
TEST(TokenDatabase, AMissingFileIsSilentAndWritesNothing) {
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  database.loadTokens();
  EXPECT_TRUE(console.Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// A file that cannot be read or parsed leaves the database empty. The next save would then replace
// data that might still be recovered, so it first renames the old file and says where it went.
TEST(TokenDatabase, ADamagedFileIsMovedAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    const char* content;  // null: a directory or a FIFO in its place
    const char* line;
    bool fifo = false;
  };
  // Trailing text is refused here, unlike in a request body, where what follows the first value is
  // ignored. One bad member, such as a pepper that is not Base64, spoils the whole load rather
  // than one record.
  const Case cases[] = {
      {"not JSON", "{\"servers\": {", "Warning: Failed to parse tokens: "},
      {"torn", "{\n  \"servers\": {\n    \"a\": {\n      \"server_id\": \"a\",\n      \"finger",
       "Warning: Failed to parse tokens: "},
      {"an array", "[]", "Warning: Failed to parse tokens: "},
      {"trailing text", "{} {}", "Warning: Failed to parse tokens: "},
      {"wrong member type", R"({"servers":[]})", "Warning: Failed to parse tokens: "},
      {"bad time", R"({"servers":{"a":{"last_seen":"yesterday"}}})",
       "Warning: Failed to parse tokens: "},
      {"bad bytes", R"({"servers":{"a":{"pepper":"!!"}}})", "Warning: Failed to parse tokens: "},
      {"bad token record", R"({"bootstrap_tokens":{"a":{"Token":5}}})",
       "Warning: Failed to parse tokens: "},
      {"a directory", nullptr, "Warning: Failed to load tokens: "},
      // Opened without waiting for a writer: the load does not hang.
      {"a FIFO", nullptr, "Warning: Failed to load tokens: ", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ManualClock clock;
    Console console;
    ASSERT_TRUE(store::MakeDirectories(DataDir(dir), 0700));
    std::string path = DataDir(dir) + "/tokens.json";
    if (c.content != nullptr) {
      WriteFile(path, c.content);
    } else if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
    database.loadTokens();
    std::vector<std::string> lines = console.Lines();
    // Fatal, because the lines below read the first entry.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << c.name << ": " << lines[0];
    if (c.content == nullptr) {
      EXPECT_EQ(lines[0], std::string(c.line) + "open " + path + ": not a regular file");
    }
    EXPECT_TRUE(database.Store().Servers().empty()) << c.name;
    EXPECT_TRUE(database.Store().Tokens().empty()) << c.name;
    // Nothing is touched until something is saved.
    EXPECT_EQ(Entries(DataDir(dir)).size(), 1u) << c.name;

    // The first save after the failed load: it moves the old entry aside and then writes a new
    // tokens.json, which makes the two names expected below.
    database.StoreBootstrapToken("s", "t");
    std::set<std::string> names = Entries(DataDir(dir));
    ASSERT_EQ(names.size(), 2u) << c.name;
    // The size check above leaves one name besides tokens.json. If that were not the moved file,
    // the search would return end and must not be dereferenced.
    std::string aside = *std::find_if(names.begin(), names.end(), [](const std::string& name) {
      return name.starts_with("tokens.json.unreadable-");
    });
    // tokens.json.unreadable-YYYYMMDDTHHMMSSZ
    EXPECT_EQ(aside.size(), std::string("tokens.json.unreadable-20261215T064716Z").size()) << aside;
    EXPECT_TRUE(Contains(console.Lines(), "⚠️ Unreadable token file moved aside to " +
                                              DataDir(dir) + "/" + aside))
        << c.name;
    if (c.content != nullptr) {
      // The old content is kept unchanged under its new name, damage included.
      EXPECT_EQ(ReadFile(DataDir(dir) + "/" + aside), c.content);
    }
    // The new file holds the new state and loads.
    TokenDatabase reloaded(ManualOptions(DataDir(dir), clock, console));
    reloaded.loadTokens();
    EXPECT_EQ(reloaded.Store().Token("s")->token, "t") << c.name;
    // Later saves leave the moved file alone.
    database.StoreBootstrapToken("s", "u");
    EXPECT_EQ(Entries(DataDir(dir)).size(), 2u) << c.name;
  }
}

// The size is checked before parsing, so a huge file costs neither memory nor a long start.
TEST(TokenDatabase, AFileAboveTheSizeLimitIsNotRead) {
  TempDir dir;
  ManualClock clock;
  Console console;
  ASSERT_TRUE(store::MakeDirectories(DataDir(dir), 0700));
  std::string path = DataDir(dir) + "/tokens.json";
  WriteFile(path, "{}");
  // Extends the file to one byte over the limit without writing the data, which keeps the test
  // fast even for a large limit.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxTokenFileSize) + 1), 0);
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  database.loadTokens();
  std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The text says "read" where a directory or a FIFO gives "open": the file could be opened, but
  // was refused for its size.
  EXPECT_TRUE(lines[0].starts_with("Warning: Failed to load tokens: read ")) << lines[0];
}

// Makes each step of a save fail in turn with a full disk. Since the new content goes to a
// temporary file that is renamed at the end, tokens.json has to stay the last complete version in
// each case.
TEST(TokenDatabase, AFailedSaveLeavesTheLastGoodFile) {
  // The fault hook outlives the test unless it is cleared, so the destructor clears it even when a
  // fatal assertion leaves the test early.
  struct FaultGuard {
    ~FaultGuard() { store::SetWriteFaultForTesting({}); }
  } guard;
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  database.StoreBootstrapToken("s1", "first");
  std::string good = ReadFile(database.Path());
  for (store::WriteStep step :
       {store::WriteStep::kCreate, store::WriteStep::kWrite, store::WriteStep::kSetMode,
        store::WriteStep::kSync, store::WriteStep::kRename}) {
    // Fails at the chosen step alone and lets the steps before it run, so each round stops the
    // save at a later point than the round before.
    store::SetWriteFaultForTesting([step](store::WriteStep at) -> std::optional<int> {
      if (at == step) return ENOSPC;
      return std::nullopt;
    });
    database.StoreBootstrapToken("s2", "second");
    // Cleared before the checks, so that nothing but the save under test sees the fault.
    store::SetWriteFaultForTesting({});
    EXPECT_EQ(ReadFile(database.Path()), good) << static_cast<int>(step);
    // The temporary file is removed after a failure; otherwise each failed save would leave one
    // more copy of the secrets.
    EXPECT_EQ(Entries(DataDir(dir)), std::set<std::string>{"tokens.json"});
    EXPECT_TRUE(console.Lines().back().starts_with("Error writing token file: "))
        << console.Lines().back();
    // The change stays in memory; the next save writes it.
    EXPECT_EQ(database.Store().Token("s2")->token, "second");
  }
  // With the fault gone, a plain save writes the change that the failed ones could not.
  ASSERT_TRUE(database.saveTokens());
  TokenDatabase reloaded(ManualOptions(DataDir(dir), clock, console));
  reloaded.loadTokens();
  EXPECT_EQ(reloaded.Store().Token("s2")->token, "second");
}

// A regular file named "data" blocks the path, so the directory below it cannot be created. The
// save returns false and reports it in one line.
TEST(TokenDatabase, ADirectoryThatCannotBeMadeIsReported) {
  TempDir dir;
  ManualClock clock;
  Console console;
  WriteFile(dir / "data", "a file in the way");
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  EXPECT_FALSE(database.saveTokens());
  ASSERT_EQ(console.Lines().size(), 1u);
  EXPECT_TRUE(console.Lines()[0].starts_with("Error creating token directory: "));
}

TEST(TokenDatabase, AnExistingFileEndsUp0600) {
  TempDir dir;
  ManualClock clock;
  Console console;
  ASSERT_TRUE(store::MakeDirectories(DataDir(dir), 0700));
  // Readable by group and others, as a file restored by hand might be. The mode is checked after
  // the save, which puts a new file with mode 0600 in its place.
  WriteFile(DataDir(dir) + "/tokens.json", "{}", 0644);
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  database.loadTokens();
  ASSERT_TRUE(database.saveTokens());
  EXPECT_EQ(Mode(database.Path()), 0600);
}

// Heartbeats, bootstraps and token deliveries, which anyone who knows a
// server ID may cause, never write the file themselves: they leave a save
// pending for the background flush (here, by hand).
TEST(TokenDatabase, OpenRequestsOnlyLeaveASavePending) {
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  ServerRegistration record = SampleServer("s", clock.wall);
  record.bootstrap_token = "t";
  database.RegisterServer(std::move(record),
                          BootstrapTokenInfo{"t", clock.wall.Add(kBootstrapTokenLifetime)});
  // Reads the state on disk through a fresh database, as a restart would. The reader changes
  // nothing, so it has no save of its own to write when it goes away.
  auto saved = [&] {
    TokenDatabase reader(ManualOptions(DataDir(dir), clock, console));
    reader.loadTokens();
    return *reader.Store().Server("s");
  };

  // However much time passes between them: nothing is written.
  for (int i = 0; i < 1000; ++i) {
    clock.Advance(std::chrono::milliseconds(900));
    ASSERT_TRUE(database.Heartbeat("s"));
  }
  ASSERT_EQ(database.Bootstrap("s", "t").check, TokenDatabase::BootstrapCheck::kOk);
  ASSERT_EQ(database.FetchBootstrapToken("s").status, TokenDatabase::FetchStatus::kDelivered);
  Timestamp registered = database.Store().Server("s")->registered_at;
  // SampleServer sets last_seen to the registration time, so equality means the file still holds
  // what RegisterServer wrote.
  EXPECT_EQ(saved().last_seen, registered);
  EXPECT_FALSE(saved().token_delivered);
  // The pending save is written on request, once.
  database.FlushPendingSaves();
  EXPECT_EQ(saved().last_seen, clock.wall);
  EXPECT_TRUE(saved().token_delivered);
  struct stat before {};
  // A save renames a new file into place and so normally changes the inode number. An equal number
  // after the second flush means that it found nothing pending.
  ASSERT_EQ(::stat(database.Path().c_str(), &before), 0);
  database.FlushPendingSaves();
  struct stat after {};
  ASSERT_EQ(::stat(database.Path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // A pending heartbeat rides along with the next other change.
  clock.Advance(std::chrono::seconds(10));
  Timestamp pending = clock.wall;
  ASSERT_TRUE(database.Heartbeat("s"));
  EXPECT_NE(saved().last_seen, pending);
  // Storing a token saves at once, and a save writes the whole state, so the waiting heartbeat of
  // the other server goes with it.
  database.StoreBootstrapToken("other", "x");
  EXPECT_EQ(saved().last_seen, pending);

  // And the destructor writes what is still pending.
  clock.Advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(database.Heartbeat("s"));
  Timestamp last = clock.wall;
  {
    // This second database loads the file, takes a heartbeat 10 ms later and ends with the block,
    // without a flush. The time found afterwards can come from its destructor alone.
    TokenDatabase short_lived(ManualOptions(DataDir(dir), clock, console));
    short_lived.loadTokens();
    clock.Advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(short_lived.Heartbeat("s"));
    last = clock.wall;
  }
  EXPECT_EQ(saved().last_seen, last);
}

// The counterpart of the test above, with the flush running by itself in the background.
TEST(TokenDatabase, ABackgroundFlushWritesAPendingHeartbeat) {
  // Real clocks and a short interval: the test waits for the file to change.
  TempDir dir;
  Console console;
  // Built by hand, not by ManualOptions, because that helper turns the background flush off and
  // stops the clocks.
  TokenDatabaseOptions options;
  options.directory = DataDir(dir);
  options.save_interval = std::chrono::milliseconds(50);
  options.console = [&console](std::string_view line) {
    // The background flush may write lines while the test reads them, so both sides take the lock.
    std::lock_guard lock(console.mutex);
    console.lines.emplace_back(line);
  };
  TokenDatabase database(options);
  Timestamp now = database.Now();
  database.RegisterServer(SampleServer("s", now), BootstrapTokenInfo{"t", now});
  // The registration has already saved the file. This later last_seen reaches it through the
  // background flush, as nothing else saves while the test waits.
  ASSERT_TRUE(database.Heartbeat("s"));  // pending
  std::string wanted = database.Store().Server("s")->last_seen.Rfc3339Nano();
  // Read the file directly: a second database on the directory would clear
  // the writer's temporary file as a crashed writer's.
  std::string saved;
  Eventually([&] {
    // A failed parse becomes null and counts as "not yet", so the wait goes on instead of failing.
    json::Value file = json::Parse(ReadFile(database.Path())).value_or(json::Value());
    if (file.is_null()) return false;
    saved = file["servers"]["s"]["last_seen"].get<std::string>();
    return saved == wanted;
  });
  EXPECT_EQ(saved, wanted);
  // No line means that the background save met no error.
  EXPECT_TRUE(console.Lines().empty());
}

// Follows one token from valid to expired to removed, and pins the order of the checks: is there a
// token, does it match, has it expired, is there a server.
TEST(TokenDatabase, BootstrapChecksTheTokenAndRemovesAnExpiredOne) {
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  ServerRegistration record = SampleServer("s", clock.wall);
  database.RegisterServer(std::move(record),
                          BootstrapTokenInfo{"good", clock.wall.Add(std::chrono::hours(1))});
  database.StoreBootstrapToken("orphan", "t");

  using Check = TokenDatabase::BootstrapCheck;
  EXPECT_EQ(database.Bootstrap("nobody", "good").check, Check::kNoToken);
  // A shortened and a lengthened token both fail, so the comparison covers the full length and not
  // just a common prefix.
  EXPECT_EQ(database.Bootstrap("s", "goo").check, Check::kMismatch);
  EXPECT_EQ(database.Bootstrap("s", "goodx").check, Check::kMismatch);
  // The token is right but belongs to no record, which is reported differently from a missing
  // token.
  EXPECT_EQ(database.Bootstrap("orphan", "t").check, Check::kNoServer);

  clock.Advance(std::chrono::minutes(1));
  TokenDatabase::BootstrapResult first = database.Bootstrap("s", "good");
  ASSERT_EQ(first.check, Check::kOk);
  // A successful bootstrap counts as a sign of life: it sets last_seen to now and the server's
  // expiry to one lifetime from now.
  EXPECT_EQ(first.record->last_seen, clock.wall);
  EXPECT_EQ(first.record->expires_at, clock.wall.Add(kServerLifetime));
  clock.Advance(std::chrono::minutes(1));
  TokenDatabase::BootstrapResult second = database.Bootstrap("s", "good");
  ASSERT_EQ(second.check, Check::kOk);
  EXPECT_TRUE(second.record->expires_at.After(first.record->expires_at));

  // Exactly at the expiry the token still holds; after it, it is removed.
  clock.wall = database.Store().Token("s")->expires_at;
  EXPECT_EQ(database.Bootstrap("s", "good").check, Check::kOk);
  clock.Advance(std::chrono::nanoseconds(1));
  // This call removes the token as it reports the expiry, so the same call on the next line finds
  // none.
  EXPECT_EQ(database.Bootstrap("s", "good").check, Check::kExpired);
  EXPECT_EQ(database.Bootstrap("s", "good").check, Check::kNoToken);
  EXPECT_FALSE(database.Store().Token("s"));
  // The removal is saved.
  database.FlushPendingSaves();
  TokenDatabase reloaded(ManualOptions(DataDir(dir), clock, console));
  reloaded.loadTokens();
  EXPECT_FALSE(reloaded.Store().Token("s"));
  // Removing the stored token leaves the record's own copy alone. That copy never equalled "good",
  // so the bootstraps above went by the token store.
  EXPECT_EQ(reloaded.Store().Server("s")->bootstrap_token, std::string(64, 'b'));
}

// The token is held in two places, the token store and the server's record. Storing a new one has
// to change both, or a later lookup that falls back to the record would return the old token.
TEST(TokenDatabase, StoringATokenUpdatesTheRecordWhenThereIsOne) {
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  database.RegisterServer(SampleServer("s", clock.wall), BootstrapTokenInfo{"old", clock.wall});
  Timestamp expiry = database.StoreBootstrapToken("s", "new");
  // The expiry is worked out by the database from its own clock and returned, so callers can
  // report exactly what was stored.
  EXPECT_EQ(expiry, clock.wall.Add(kBootstrapTokenLifetime));
  EXPECT_EQ(database.Store().Token("s")->token, "new");
  EXPECT_EQ(database.Store().Server("s")->bootstrap_token, "new");
  EXPECT_EQ(database.Store().Server("s")->token_expires_at, expiry);
  database.StoreBootstrapToken("unknown", "u");
  // Storing a token does not invent a server: without a record, only the token store changes.
  EXPECT_FALSE(database.Store().HasServer("unknown"));
  EXPECT_EQ(database.Store().Token("unknown")->token, "u");
}

// Covers both ways to register: with freshly made keys, and with a null pointer when the service
// never sees the private parts.
TEST(NewServerRegistration, TakesPublicPartsFromTheIdentityAndPrivateOnesFromTheKeys) {
  engine::Identity identity;
  identity.type = "server";
  identity.server_id = "sid";
  identity.fingerprint = "fp";
  identity.device_name = "dev";
  identity.dilithium_public_key = Bytes{1};
  identity.ed25519_public_key = Bytes{2};
  engine::ServerSetupResult keys;
  keys.dilithium_private = SecureBytes{3};
  keys.ed25519_private = SecureBytes{4};
  keys.pepper = SecureBytes{5};
  keys.master_mnemonic = SecureString("seed");
  Timestamp now = testing::SomeTime();
  BootstrapTokenInfo token{"tok", now.Add(kBootstrapTokenLifetime)};

  // The token and the current time are passed in rather than made inside, so the results can be
  // compared exactly.
  ServerRegistration proof = NewServerRegistration(identity, &keys, token, now);
  EXPECT_EQ(proof.server_id, "sid");
  EXPECT_EQ(proof.fingerprint, "fp");
  EXPECT_EQ(proof.device_name, "dev");
  EXPECT_EQ(proof.dilithium_public, Bytes{1});
  EXPECT_EQ(proof.ed25519_public, Bytes{2});
  EXPECT_EQ(proof.dilithium_private, SecureBytes{3});
  EXPECT_EQ(proof.ed25519_private, SecureBytes{4});
  EXPECT_EQ(proof.pepper, SecureBytes{5});
  EXPECT_EQ(proof.master_mnemonic.View(), "seed");
  EXPECT_TRUE(proof.address.empty());
  // All the times come from the one "now": the server expires one server lifetime later, the token
  // at its own later expiry.
  EXPECT_EQ(proof.registered_at, now);
  EXPECT_EQ(proof.last_seen, now);
  EXPECT_EQ(proof.expires_at, now.Add(kServerLifetime));
  EXPECT_EQ(proof.bootstrap_token, "tok");
  EXPECT_EQ(proof.token_expires_at, token.expires_at);

  // Without keys the private members stay empty, while the public ones still come from the
  // identity.
  ServerRegistration secret = NewServerRegistration(identity, nullptr, token, now);
  EXPECT_TRUE(secret.dilithium_private.empty());
  EXPECT_TRUE(secret.ed25519_private.empty());
  EXPECT_TRUE(secret.pepper.empty());
  EXPECT_TRUE(secret.master_mnemonic.empty());
  EXPECT_EQ(secret.dilithium_public, Bytes{1});
}

// 64 hexadecimal digits stand for 32 bytes. Two calls must differ, which rules out a fixed value
// but does not measure randomness.
TEST(GenerateBootstrapToken, Is64LowerCaseHexDigitsAndFresh) {
  Result<std::string> a = generateBootstrapToken();
  Result<std::string> b = generateBootstrapToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// The members beyond the bare records: written only when set, read back.
TEST(TokenDatabase, DeliveryAbandonmentAndRevocationAreKept) {
  ZoneGuard zone("UTC");
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  ServerRegistration record = SampleServer("s", clock.wall);
  record.device_id = 1234567;
  record.version = 2;
  record.awaiting_bootstrap = true;
  record.bootstrap_token = "t";
  database.RegisterServer(std::move(record), BootstrapTokenInfo{"t", clock.wall});
  database.RegisterServer(SampleServer("plain", clock.wall), BootstrapTokenInfo{"p", clock.wall});
  // Marks the token as delivered in both the record and the token store, and leaves the save
  // pending.
  ASSERT_EQ(database.FetchBootstrapToken("s").status, TokenDatabase::FetchStatus::kDelivered);
  // Revoking needs the server ID and the matching fingerprint. A wrong fingerprint or an unknown
  // ID returns false; the call below that matches returns true.
  EXPECT_FALSE(database.MarkRevoked("s", "another fingerprint"));
  EXPECT_FALSE(database.MarkRevoked("nobody", "fp-nobody"));
  EXPECT_TRUE(database.MarkRevoked("s", "fp-s"));

  // Read without a flush: MarkRevoked saves at once, and the pending delivery goes with it.
  json::Value file = *json::Parse(ReadFile(database.Path()));
  json::Value saved = file["servers"]["s"];
  EXPECT_EQ(saved["device_id"], 1234567);
  EXPECT_EQ(saved["version"], 2);
  EXPECT_EQ(saved["token_delivered"], true);
  EXPECT_EQ(saved["awaiting_bootstrap"], true);
  EXPECT_EQ(saved["revoked"], true);
  EXPECT_EQ(file["bootstrap_tokens"]["s"]["Delivered"], true);
  // Members at their default are left out, so the entry of a plain server looks the same as one
  // written without knowledge of them.
  for (const char* key :
       {"device_id", "version", "token_delivered", "awaiting_bootstrap", "revoked"}) {
    EXPECT_FALSE(file["servers"]["plain"].contains(key)) << key;
  }
  EXPECT_FALSE(file["bootstrap_tokens"]["plain"].contains("Delivered"));

  TokenDatabase loaded(ManualOptions(DataDir(dir), clock, console));
  loaded.loadTokens();
  ServerRegistration read = *loaded.Store().Server("s");
  EXPECT_EQ(read.device_id, 1234567);
  EXPECT_EQ(read.version, 2);
  EXPECT_TRUE(read.token_delivered && read.awaiting_bootstrap && read.revoked);
  EXPECT_TRUE(loaded.Store().Token("s")->delivered);

  // The way back from a record to an identity: the record's single device_id fills both index and
  // device_id, and registered_at becomes created_at in whole seconds.
  engine::Identity identity = ServerIdentity(read);
  EXPECT_EQ(identity.type, "server");
  EXPECT_EQ(identity.index, 1234567);
  EXPECT_EQ(identity.device_id, 1234567);
  EXPECT_EQ(identity.version, 2);
  EXPECT_EQ(identity.server_id, "s");
  EXPECT_EQ(identity.fingerprint, "fp-s");
  EXPECT_EQ(identity.device_name, "device-s");
  EXPECT_EQ(identity.dilithium_public_key, read.dilithium_public);
  EXPECT_EQ(identity.ed25519_public_key, read.ed25519_public);
  EXPECT_EQ(identity.created_at, read.registered_at.UnixSeconds());
  // No version was set on this record, and its identity reports version 1.
  EXPECT_EQ(ServerIdentity(*loaded.Store().Server("plain")).version, 1);
}

// Setup needs no credential, so anyone may register servers through
// registration tokens: one that has not bootstrapped a day after its
// registration is removed with its token. Bootstrapped servers, and those an
// operator registered, stay.
TEST(TokenDatabase, RegistrationsAbandonedBeforeTheirFirstBootstrapAreRemoved) {
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
  // Registers a server at the current clock time; the flag tells whether it still owes its first
  // bootstrap.
  auto add = [&](const std::string& id, bool awaiting) {
    ServerRegistration record = SampleServer(id, clock.wall);
    record.awaiting_bootstrap = awaiting;
    database.RegisterServer(std::move(record),
                            BootstrapTokenInfo{"t-" + id, clock.wall.Add(kBootstrapTokenLifetime)});
  };
  add("abandoned", true);
  add("bootstraps", true);
  add("operator", false);
  clock.Advance(std::chrono::hours(1));
  ASSERT_EQ(database.Bootstrap("bootstraps", "t-bootstraps").check,
            TokenDatabase::BootstrapCheck::kOk);
  // The first successful bootstrap clears the flag, which takes this server out of the clean-up
  // for good.
  EXPECT_FALSE(database.Store().Server("bootstraps")->awaiting_bootstrap);
  clock.Advance(std::chrono::hours(11));
  add("later", true);

  clock.Advance(std::chrono::hours(12));  // exactly a day after the first three
  // At exactly 24 hours nothing is removed. One nanosecond later "abandoned" goes, while "later",
  // registered at hour 12, is just half a day old.
  EXPECT_TRUE(database.RemoveAbandoned().empty());
  clock.Advance(std::chrono::nanoseconds(1));
  // Returns the removed records, so that the caller can still act on them after they have left the
  // database.
  std::vector<ServerRegistration> removed = database.RemoveAbandoned();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].server_id, "abandoned");
  EXPECT_FALSE(database.Store().HasServer("abandoned"));
  EXPECT_FALSE(database.Store().Token("abandoned"));
  for (const char* id : {"bootstraps", "operator", "later"})
    EXPECT_TRUE(database.Store().HasServer(id)) << id;

  // Now 36 hours and 1 ns in, so "later" is 24 hours and 1 ns old and passes the same limit.
  clock.Advance(std::chrono::hours(12));
  removed = database.RemoveAbandoned();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].server_id, "later");
  EXPECT_TRUE(database.RemoveAbandoned().empty());

  // The removals reach the file with the next save.
  database.FlushPendingSaves();
  TokenDatabase reloaded(ManualOptions(DataDir(dir), clock, console));
  reloaded.loadTokens();
  // The two that stay are "bootstraps" and "operator".
  EXPECT_EQ(reloaded.Store().ServerCount(), 2u);
  EXPECT_FALSE(reloaded.Store().Token("later"));
}

TEST(TokenDatabase, HoldsAtMostItsMaximumOfServers) {
  TempDir dir;
  ManualClock clock;
  Console console;
  TokenDatabaseOptions options = ManualOptions(DataDir(dir), clock, console);
  // A limit of two reaches the full state with three registrations.
  options.max_servers = 2;
  TokenDatabase database(options);
  using Status = TokenDatabase::RegisterStatus;
  // Returns the status, since here a registration may be refused.
  auto add = [&](const std::string& id) {
    return database.RegisterServer(SampleServer(id, clock.wall),
                                   BootstrapTokenInfo{id, clock.wall});
  };
  EXPECT_EQ(add("a"), Status::kSaved);
  EXPECT_TRUE(database.HasRoomFor("b"));
  EXPECT_EQ(add("b"), Status::kSaved);
  EXPECT_FALSE(database.HasRoomFor("c"));
  // RegisterServer enforces the limit itself, so a caller that skips HasRoomFor cannot exceed it.
  // A refusal stores neither the record nor the token.
  EXPECT_EQ(add("c"), Status::kFull);
  EXPECT_FALSE(database.Store().HasServer("c"));
  EXPECT_FALSE(database.Store().Token("c"));
  // Registering a server again replaces its record.
  EXPECT_TRUE(database.HasRoomFor("a"));
  EXPECT_EQ(add("a"), Status::kSaved);
  EXPECT_EQ(database.MaxServers(), 2u);
  EXPECT_EQ(TokenDatabaseOptions().max_servers, kDefaultMaxServers);
}

// A process that saves in a loop is killed at arbitrary moments; whatever it
// left must load.
TEST(TokenDatabase, AKilledWriterNeverLeavesAFileThatFailsToLoad) {
  TempDir dir;
  // The rounds share the directory, so each writer starts from what the one killed before it left
  // behind.
  for (int round = 0; round < 20; ++round) {
    // Lets the child report that it has saved something. Without it, the kill could come before
    // the first save and the round would test nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      TokenDatabaseOptions options;
      options.directory = DataDir(dir);
      // No flush thread: each save comes from the loop itself.
      options.background_flush = false;
      options.console = [](std::string_view) {};
      TokenDatabase database(options);
      database.loadTokens();
      // Has no exit, so the child never returns into the test framework; the signal is what ends
      // it.
      for (int i = 0;; ++i) {
        Timestamp now = database.Now();
        // Uses 50 IDs per round in turn, which keeps the file small: 20 rounds give at most 1000
        // servers.
        std::string id = "server-" + std::to_string(round) + "-" + std::to_string(i % 50);
        database.RegisterServer(testing::SampleServer(id, now),
                                BootstrapTokenInfo{"t" + std::to_string(i), now});
        database.StoreBootstrapToken(id, "u" + std::to_string(i));
        // By i = 3 four servers are registered and each has had its token replaced, which makes
        // eight saves. The odd cast discards the result of write without a compiler warning.
        if (i == 3) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the byte arrives. The parent has closed its own write end, so a child that dies
    // early gives 0 here and fails the test instead of hanging it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // it has saved a few times
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so it cannot still be writing when the directory is
    // read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    ManualClock clock;
    Console console;
    TokenDatabase database(ManualOptions(DataDir(dir), clock, console));
    database.loadTokens();
    std::vector<std::string> lines = console.Lines();
    // One line, and a "Loaded" one: a torn file would give a warning instead.
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].starts_with("✅ Loaded ")) << round << ": " << lines[0];
    // Four servers were saved before the byte was sent, so at least those must be present.
    EXPECT_GE(database.Store().Servers().size(), 4u);
    // A temporary file the killed writer left is gone after the load.
    EXPECT_EQ(Entries(DataDir(dir)), std::set<std::string>{"tokens.json"});
  }
}

}  // namespace
}  // namespace qor99::registry
