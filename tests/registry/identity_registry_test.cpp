#include "registry/identity_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/identity_json.h"
#include "support/sample_identities.h"

namespace qor99::registry {
namespace {

using test_support::SampleServer;
using test_support::SampleUser;

json::Value Error(const char* message) { return json::Value{{"error", message}}; }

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
    EXPECT_FALSE(outcome.audit) << c.body;
  }
}

TEST(IdentityRegistry, ServerAuth) {
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-server"));
  registry.Register(SampleUser("fp-user"));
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
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-server"));
  EXPECT_EQ(RevokeIdentityOutcome(registry, "{").body, Error("Invalid request"));
  EXPECT_EQ(RevokeIdentityOutcome(registry, R"({"reason":"x"})").body,
            Error("Fingerprint required"));

  Outcome revoked =
      RevokeIdentityOutcome(registry, R"({"fingerprint":"fp-server","reason":"lost"})");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(json::Marshal(revoked.body), R"({"success":true})");
  EXPECT_EQ(revoked.audit, (AuditRecord{"IDENTITY_REVOKE", "server identity revoked",
                                        "index=1000, device=1000, reason=lost, identity="}));
  EXPECT_EQ(GetIdentityOutcome(registry, R"({"server_id":"s1"})").status, 404);
  EXPECT_EQ(GetIdentityOutcome(registry, R"({"fingerprint":"fp-server"})").status, 404);

  Outcome again = RevokeIdentityOutcome(registry, R"({"fingerprint":"fp-server","reason":"lost"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, Error("Identity not found"));
  EXPECT_FALSE(again.audit);
}

TEST(IdentityRegistry, RevokingAUserIsAudited) {
  IdentityRegistry registry;
  registry.Register(SampleUser("fp-user"));
  Outcome revoked = RevokeIdentityOutcome(registry, R"({"fingerprint":"fp-user"})");
  EXPECT_EQ(revoked.audit,
            (AuditRecord{"IDENTITY_REVOKE", "user identity revoked",
                         "index=7, device=0, reason=, identity=Ada.Lovelace:w1-w2.kavo"}));
}

TEST(IdentityRegistry, RevokingAReplacedServerKeepsTheNewServerIDEntry) {
  IdentityRegistry registry;
  registry.Register(SampleServer("s1", "fp-old"));
  registry.Register(SampleServer("s1", "fp-new"));  // the server ID now points at the new one
  ASSERT_TRUE(registry.Revoke("fp-old"));
  std::optional<engine::Identity> by_id = registry.ByServerID("s1");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->fingerprint, "fp-new");
  ASSERT_TRUE(registry.Revoke("fp-new"));
  EXPECT_FALSE(registry.ByServerID("s1"));
}

TEST(IdentityRegistry, ARegistrationReplacesTheEarlierEntry) {
  IdentityRegistry registry;
  engine::Identity first = SampleServer("s1", "fp");
  engine::Identity second = SampleServer("s1", "fp");
  second.device_name = "other-name";
  registry.Register(first);
  registry.Register(second);
  EXPECT_EQ(registry.ByFingerprint("fp"), second);
  EXPECT_EQ(registry.ByServerID("s1"), second);
}

TEST(IdentityRegistry, LookupsSeeARegistrationWhole) {
  // Readers never find the server-ID entry without its fingerprint entry.
  IdentityRegistry registry;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      for (int i = 0; i < 50; ++i) {
        std::string id = "s" + std::to_string(i);
        if (registry.ByServerID(id) && !registry.ByFingerprint("fp" + std::to_string(i))) {
          // Only a revoke could remove the fingerprint entry, and none runs.
          ++torn;
        }
      }
    }
  });
  for (int i = 0; i < 50; ++i)
    registry.Register(SampleServer("s" + std::to_string(i), "fp" + std::to_string(i)));
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(registry.ByServerID("s" + std::to_string(i)));
}

}  // namespace
}  // namespace qor99::registry
