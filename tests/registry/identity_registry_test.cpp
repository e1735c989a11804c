/*
 * Exercises the identity registry at two levels: directly through Register, Revoke and the
 * lookups, and through the functions that turn a raw JSON request body into a status, a reply and
 * an optional audit record. An identity is found by its fingerprint, and a server by its server ID
 * too, so much of the testing is about keeping these two entries in step. The later tests simulate
 * restarts by building a second registry over the same directory or token database. There, users
 * and devices come back through LoadFile and servers through RestoreServers.
 */
#include "registry/identity_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/identity_json.h"
#include "registry/support.h"
#include "store/file_io.h"
#include "support/sample_identities.h"

namespace qor99::registry {
namespace {

using store::testing::Entries;
using store::testing::Mode;
using store::testing::ReadFile;
using store::testing::TempDir;
using store::testing::WriteFile;
using test_support::SampleDevice;
using test_support::SampleServer;
using test_support::SampleUser;

// Builds the object {"error": message}, the shape of the error replies compared below.
json::Value Error(const char* message) { return json::Value{{"error", message}}; }

// A token database on a temporary directory, for the revocations.
struct Database {
  // The order of the members matters: `tokens` is built from the three above it, so it has to come
  // last. Destruction runs the other way, so the database is gone before its directory is removed.
  TempDir dir;
  testing::ManualClock clock;
  testing::Console console;
  TokenDatabase tokens{testing::ManualOptions(dir / "data/qor99", clock, console)};
};

TEST(IdentityRegistry, GetLooksUpTheServerIDAloneOrTheFingerprint) {
  IdentityRegistry registry;
  engine::Identity server = SampleServer("s1", "fp-server");
  engine::Identity user = SampleUser("fp-user");
  registry.Register(server);
  registry.Register(user);
  struct Case {
    const char* body;
    int status;
    json::Value reply;
  };
  // A body that does not parse, or has a member of the wrong type, is 400; an empty object is well
  // formed but names nobody, hence 404. When both members are given the server ID decides alone:
  // "s1" with the user's fingerprint still returns the server.
  const Case cases[] = {
      {"{", 400, Error("Invalid request")},
      {R"({"fingerprint":1})", 400, Error("Invalid request")},
      {"{}", 404, Error("Identity not found")},
      {R"({"fingerprint":"fp-user"})", 200, engine::ToJSON(user)},
      {R"({"fingerprint":"fp-server"})", 200, engine::ToJSON(server)},
      {R"({"server_id":"s1"})", 200, engine::ToJSON(server)},
      {R"({"server_id":"s1","fingerprint":"fp-user"})", 200, engine::ToJSON(server)},
      // An unknown server ID is not found even with a registered fingerprint.
      {R"({"server_id":"s2","fingerprint":"fp-server"})", 404, Error("Identity not found")},
  };
  for (const Case& c : cases) {
    Outcome outcome = GetIdentityOutcome(registry, c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body;
    EXPECT_EQ(outcome.body, c.reply) << c.body;
    // Lookups leave no audit record, whether they succeed or fail.
    EXPECT_FALSE(outcome.audit) << c.body;
  }
}

TEST(IdentityRegistry, ServerAuth) {
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-server"));
  registry.Register(SampleUser("fp-user"));
  // A server without public keys, to show that the reply then carries null for them and not an
  // empty string.
  engine::Identity keyless = SampleServer("s3", "fp-keyless");
  keyless.dilithium_public_key.clear();
  keyless.ed25519_public_key.clear();
  registry.Register(keyless);
  struct Case {
    const char* body;
    int status;
    std::string reply;
    std::optional<AuditRecord> audit;
  };
  // The checks run in a fixed order: body, server ID present, fingerprint present, identity known
  // and a server, IDs equal. A user's fingerprint gets the same 404 as an unknown one. Only the
  // last three kinds of outcome get as far as a known fingerprint or a lookup, and of these the
  // failures are audited while the malformed requests are not. In the mismatch row "expected" is
  // the registered ID and "got" the one sent, and they differ only in case.
  const Case cases[] = {
      {"x", 400, R"({"error":"Invalid request"})", std::nullopt},
      {R"({"fingerprint":"fp-server"})", 400, R"({"error":"Server ID required"})", std::nullopt},
      {R"({"server_id":"s1"})", 400, R"({"error":"Fingerprint required"})", std::nullopt},
      {R"({"server_id":"s1","fingerprint":"fp-none"})", 404,
       R"({"error":"Invalid server identity"})",
       AuditRecord{"SERVER_AUTH_ERROR", "Invalid server identity", "s1"}},
      {R"({"server_id":"s1","fingerprint":"fp-user"})", 404,
       R"({"error":"Invalid server identity"})",
       AuditRecord{"SERVER_AUTH_ERROR", "Invalid server identity", "s1"}},
      {R"({"server_id":"S1","fingerprint":"fp-server"})", 403, R"({"error":"Server ID mismatch"})",
       AuditRecord{"SERVER_AUTH_ERROR", "Server ID mismatch", "expected=s1, got=S1"}},
      {R"({"server_id":"s1","fingerprint":"fp-server"})", 200,
       R"({"success":true,"dilithium_public":"AQID","ed25519_public":"BAU=","fingerprint":"fp-server"})",
       std::nullopt},
      {R"({"server_id":"s3","fingerprint":"fp-keyless"})", 200,
       R"({"success":true,"dilithium_public":null,"ed25519_public":null,"fingerprint":"fp-keyless"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    Outcome outcome = ServerAuthOutcome(registry, c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body;
    // Compares the serialized text, which also fixes the order of the members and tells null from
    // "".
    EXPECT_EQ(json::Marshal(outcome.body), c.reply) << c.body;
    EXPECT_EQ(outcome.audit, c.audit) << c.body;
  }
}

TEST(IdentityRegistry, UserAuthNeverSucceeds) {
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-server"));
  registry.Register(SampleUser("fp-user"));
  struct Case {
    const char* body;
    int status;
    const char* error;
    std::optional<AuditRecord> audit;
  };
  // The checks mirror those for servers, with the username in place of the server ID. Even a
  // request in which everything matches ends in 501, and that outcome is not audited, since no
  // check failed.
  const Case cases[] = {
      {"[", 400, "Invalid request", std::nullopt},
      {R"({"fingerprint":"fp-user"})", 400, "Username required", std::nullopt},
      {R"({"username":"Ada.Lovelace:w1-w2.kavo"})", 400, "Fingerprint required", std::nullopt},
      {R"({"username":"u","fingerprint":"fp-server"})", 404, "Invalid user identity",
       AuditRecord{"USER_AUTH_ERROR", "Invalid user identity", "u"}},
      {R"({"username":"u","fingerprint":"fp-user"})", 403, "Username mismatch",
       AuditRecord{"USER_AUTH_ERROR", "Username mismatch",
                   "expected=Ada.Lovelace:w1-w2.kavo, got=u"}},
      {R"({"username":"Ada.Lovelace:w1-w2.kavo","fingerprint":"fp-user"})", 501,
       "Not implemented - use session tokens", std::nullopt},
  };
  for (const Case& c : cases) {
    Outcome outcome = UserAuthOutcome(registry, c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body;
    EXPECT_EQ(outcome.body, Error(c.error)) << c.body;
    EXPECT_EQ(outcome.audit, c.audit) << c.body;
  }
}

TEST(IdentityRegistry, RevokingAServerRemovesBothEntriesOnce) {
  Database database;
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-server"));
  // Both bad requests are sent while the server is still registered, and the successful revocation
  // below shows that they removed nothing.
  EXPECT_EQ(RevokeIdentityOutcome(registry, database.tokens, "{").body, Error("Invalid request"));
  EXPECT_EQ(RevokeIdentityOutcome(registry, database.tokens, R"({"reason":"x"})").body,
            Error("Fingerprint required"));

  Outcome revoked = RevokeIdentityOutcome(registry, database.tokens,
                                          R"({"fingerprint":"fp-server","reason":"lost"})");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(json::Marshal(revoked.body), R"({"success":true})");
  // The reason is copied from the request. The identity part is empty for this server, whereas the
  // user in the next test has a username to fill it.
  EXPECT_EQ(revoked.audit, (AuditRecord{"IDENTITY_REVOKE", "server identity revoked",
                                        "index=1000, device=1000, reason=lost, identity="}));
  // Both lookups must fail: an entry left under the server ID would still present the revoked
  // server as registered.
  EXPECT_EQ(GetIdentityOutcome(registry, R"({"server_id":"s1"})").status, 404);
  EXPECT_EQ(GetIdentityOutcome(registry, R"({"fingerprint":"fp-server"})").status, 404);

  Outcome again = RevokeIdentityOutcome(registry, database.tokens,
                                        R"({"fingerprint":"fp-server","reason":"lost"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, Error("Identity not found"));
  // The repeated request changed nothing, so the audit shows the revocation once.
  EXPECT_FALSE(again.audit);
}

TEST(IdentityRegistry, RevokingAUserIsAudited) {
  Database database;
  IdentityRegistry registry;
  registry.Register(SampleUser("fp-user"));
  // The request gives no reason, which is accepted; the audit record keeps the label with nothing
  // after it.
  Outcome revoked =
      RevokeIdentityOutcome(registry, database.tokens, R"({"fingerprint":"fp-user"})");
  EXPECT_EQ(revoked.audit,
            (AuditRecord{"IDENTITY_REVOKE", "user identity revoked",
                         "index=7, device=0, reason=, identity=Ada.Lovelace:w1-w2.kavo"}));
}

TEST(IdentityRegistry, RevokingAReplacedServerKeepsTheNewServerIDEntry) {
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-old"));
  registry.Register(SampleServer("s1", "fp-new"));  // the server ID now points at the new one
  // The old fingerprint entry still names "s1", but that ID now belongs to "fp-new". Revoke may
  // drop the server-ID entry only if it points at the identity being revoked; erasing it by ID
  // alone would make the new server unreachable.
  ASSERT_TRUE(registry.Revoke("fp-old"));
  std::optional<engine::Identity> by_id = registry.ByServerID("s1");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->fingerprint, "fp-new");
  // Now the ID does point at the revoked identity, so both entries go.
  ASSERT_TRUE(registry.Revoke("fp-new"));
  EXPECT_FALSE(registry.ByServerID("s1"));
}

TEST(IdentityRegistry, ARegistrationReplacesTheEarlierEntry) {
  IdentityRegistry registry;
  engine::Identity first = SampleServer("s1", "fp");
  engine::Identity second = SampleServer("s1", "fp");
  // Makes the two identities differ in one field, as otherwise the comparisons below could not
  // tell which of them was kept.
  second.device_name = "other-name";
  registry.Register(first);
  registry.Register(second);
  // Checked through both lookups, since replacing the entry under one key only would leave the old
  // device name visible under the other.
  EXPECT_EQ(registry.ByFingerprint("fp"), second);
  EXPECT_EQ(registry.ByServerID("s1"), second);
}

TEST(IdentityRegistry, LookupsSeeARegistrationWhole) {
  // Readers never find the server-ID entry without its fingerprint entry.
  IdentityRegistry registry;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Keeps looking up all 50 servers while the main thread registers them. A failed check here is
  // only counted, and the count is tested after the join.
  std::thread reader([&] {
    while (!stop) {
      for (int i = 0; i < 50; ++i) {
        std::string id = "s" + std::to_string(i);
        // The server ID has to be looked up first. The other way round, a registration falling
        // between the two calls would look like a torn one although nothing was wrong.
        if (registry.ByServerID(id) && !registry.ByFingerprint("fp" + std::to_string(i))) {
          // Only a revoke could remove the fingerprint entry, and none runs.
          ++torn;
        }
      }
    }
  });
  for (int i = 0; i < 50; ++i)
    registry.Register(SampleServer("s" + std::to_string(i), "fp" + std::to_string(i)));
  // The reader loops until it sees this flag, so it must be set before the join. The join in turn
  // must come before `torn` is judged and before the registry is destroyed.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(registry.ByServerID("s" + std::to_string(i)));
}

// --- Across restarts ---------------------------------------------------------

// Users and devices are kept in registry.json (servers are not: the token
// database keeps them), and a later start finds them again; a revocation
// leaves the file too.
TEST(IdentityRegistry, UsersAndDevicesAreKeptInTheRegistryFile) {
  TempDir dir;
  testing::Console console;
  // The console's lines are guarded by its mutex, so the sink takes the lock before appending.
  auto sink = [&console](std::string_view line) {
    std::lock_guard lock(console.mutex);
    console.lines.emplace_back(line);
  };
  const std::string data = dir / "data/qor99";
  const engine::Identity user = SampleUser("fp-user");
  const engine::Identity device = SampleDevice();
  {
    // The scope ends this registry before the next one starts, so whatever is found later can only
    // have come from the file.
    IdentityRegistry registry;
    // The file has to be named before LoadFile can read it. The directory does not exist yet; the
    // first registration creates it.
    registry.UseFile(data, sink);
    registry.LoadFile();  // nothing yet: silent
    EXPECT_TRUE(console.Lines().empty());
    EXPECT_TRUE(registry.Register(user));
    EXPECT_TRUE(registry.Register(device));
    EXPECT_TRUE(registry.Register(SampleServer("s1", "fp-server")));
  }
  const std::string path = data + "/registry.json";
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(data), 0700);
  json::Value file = *json::Parse(ReadFile(path));
  // Three identities were registered, but the server is not written, which leaves two.
  ASSERT_EQ(file["identities"].size(), 2u);
  // Entries are keyed by a hash of the fingerprint, not by the fingerprint itself.
  EXPECT_EQ(file["identities"][engine::GetIdentityFingerprintHash("fp-user")],
            engine::ToJSON(user));

  IdentityRegistry restarted;
  restarted.UseFile(data, sink);
  restarted.LoadFile();
  // Both registries share this console, so a single line also proves that the first one, with its
  // registrations and saves, printed nothing.
  EXPECT_EQ(console.Lines(),
            std::vector<std::string>{"✅ Loaded 2 identities from the registry file"});
  EXPECT_EQ(restarted.ByFingerprint("fp-user"), user);
  EXPECT_EQ(restarted.ByFingerprint(device.fingerprint), device);
  EXPECT_FALSE(restarted.ByFingerprint("fp-server"));

  // Revoking has to rewrite the file at once: the third registry is loaded while this one is still
  // alive, and must already miss the user but find the device.
  ASSERT_TRUE(restarted.Revoke("fp-user"));
  IdentityRegistry third;
  third.UseFile(data, sink);
  third.LoadFile();
  EXPECT_FALSE(third.ByFingerprint("fp-user"));
  EXPECT_EQ(third.ByFingerprint(device.fingerprint), device);
}

// The registry file is handled like tokens.json: a damaged or unreadable one
// (a FIFO included, which must not hang the start) adds nothing and is moved
// aside before the first save.
TEST(IdentityRegistry, ADamagedRegistryFileIsMovedAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    const char* content;  // null: a FIFO
    const char* line;
  };
  // Each row damages the file at another depth: the text, the type of the member, one identity
  // inside it, and the file itself. For the bad identity the warning also names its key, "h".
  const Case cases[] = {
      {"not JSON", "{\"identities\":", "Warning: Failed to parse registry: "},
      {"wrong member type", R"({"identities":[]})", "Warning: Failed to parse registry: "},
      {"a bad identity", R"({"identities":{"h":{"type":5}}})",
       "Warning: Failed to parse registry: identity h: "},
      {"a FIFO", nullptr, "Warning: Failed to load registry: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::Console console;
    const std::string data = dir / "data/qor99";
    ASSERT_TRUE(store::MakeDirectories(data, 0700));
    const std::string path = data + "/registry.json";
    // A null content selects the FIFO, which has no writer, so a plain blocking open would never
    // return.
    if (c.content != nullptr) {
      WriteFile(path, c.content);
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    IdentityRegistry registry;
    registry.UseFile(data, [&console](std::string_view line) {
      std::lock_guard lock(console.mutex);
      console.lines.emplace_back(line);
    });
    registry.LoadFile();
    ASSERT_EQ(console.Lines().size(), 1u) << c.name;
    // Only the beginning is compared, because the rest of the line comes from the parser or the
    // system.
    EXPECT_TRUE(console.Lines()[0].starts_with(c.line)) << c.name << ": " << console.Lines()[0];
    // Loading by itself moves nothing: the damaged file is still the only entry. It is set aside
    // when the registration below first saves, which makes two entries, the old file under its new
    // name and a fresh registry.json.
    EXPECT_EQ(Entries(data).size(), 1u) << c.name;
    EXPECT_TRUE(registry.Register(SampleUser("fp-user")));
    std::set<std::string> names = Entries(data);
    EXPECT_EQ(names.size(), 2u) << c.name;
    EXPECT_TRUE(names.count("registry.json")) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
    // suffix after "unreadable-" is left open.
    EXPECT_EQ(console.Lines().back().rfind(
                  "⚠️ Unreadable registry file moved aside to " + path + ".unreadable-", 0),
              0u)
        << c.name;
  }
}

// Server entries come back from the token database: every record but a
// revoked one. Revoking a server marks its record, so it stays revoked.
TEST(IdentityRegistry, ServersComeBackFromTheTokenDatabaseUnlessRevoked) {
  Database database;
  for (const char* id : {"s1", "s2"}) {
    ServerRegistration record = testing::SampleServer(id, database.clock.wall);
    // A recognizable value, so that the comparison with ServerIdentity below covers a device ID
    // set by the test.
    record.device_id = 4242;
    database.tokens.RegisterServer(std::move(record), BootstrapTokenInfo{"t", database.clock.wall});
  }
  {
    IdentityRegistry registry;
    // The registry is filled from the database's records alone; no registry file is in use in this
    // test.
    registry.RestoreServers(database.tokens.Store().Servers());
    std::optional<engine::Identity> s1 = registry.ByServerID("s1");
    ASSERT_TRUE(s1);
    // The restored entry must equal what ServerIdentity makes of the stored record, and the
    // fingerprint lookup must return the same identity.
    EXPECT_EQ(*s1, ServerIdentity(*database.tokens.Store().Server("s1")));
    EXPECT_EQ(registry.ByFingerprint("fp-s1"), s1);
    // Goes through the request function because that one is given the token database too.
    // Registry.Revoke takes only a fingerprint, as the earlier test shows.
    Outcome revoked =
        RevokeIdentityOutcome(registry, database.tokens, R"({"fingerprint":"fp-s1"})");
    EXPECT_EQ(revoked.status, 200);
  }
  // Only the record of "s1" is marked. It stays in the store, so it is this mark, and not a
  // missing record, that keeps the server out of the registry built next.
  EXPECT_TRUE(database.tokens.Store().Server("s1")->revoked);
  EXPECT_FALSE(database.tokens.Store().Server("s2")->revoked);
  IdentityRegistry restarted;
  restarted.RestoreServers(database.tokens.Store().Servers());
  EXPECT_FALSE(restarted.ByServerID("s1"));
  EXPECT_FALSE(restarted.ByFingerprint("fp-s1"));
  EXPECT_TRUE(restarted.ByServerID("s2"));
}

TEST(IdentityRegistry, ForgettingAServerRemovesOnlyThatServersEntry) {
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-1"));
  registry.Register(SampleUser("fp-user"));
  // The server ID and the fingerprint must both belong to the same server. Here the fingerprint
  // exists under another ID, and on the next line the ID exists but the fingerprint is a user's;
  // neither call may remove anything.
  registry.ForgetServer("s2", "fp-1");     // another server ID
  registry.ForgetServer("s1", "fp-user");  // a user's fingerprint
  EXPECT_TRUE(registry.ByServerID("s1"));
  EXPECT_TRUE(registry.ByFingerprint("fp-user"));
  // With both matching, the entries under the server ID and the fingerprint go together.
  registry.ForgetServer("s1", "fp-1");
  EXPECT_FALSE(registry.ByServerID("s1"));
  EXPECT_FALSE(registry.ByFingerprint("fp-1"));
}

}  // namespace
}  // namespace qor99::registry
