/*
 * Drives the token requests of the web service without a network: each test passes a request body
 * or server ID to an outcome function and checks the status, the JSON reply and the audit record
 * that come back. The functions act on one TokenDatabase per test, kept in a temporary directory
 * under a clock that the test moves. Tests set up state through the database or an earlier
 * request, then follow it through later ones, since storing, delivering and expiring a token each
 * change what the next request gets.
 */
#include "registry/token_api.h"

#include <gtest/gtest.h>

#include "registry/support.h"

namespace qor99::registry {
namespace {

using store::testing::TempDir;
using testing::Console;
using testing::ManualClock;
using testing::ManualOptions;
using testing::SampleServer;
using testing::ZoneGuard;

// From the address block reserved for documentation. It is expected to reappear in the audit
// details of a delivery or a refusal.
constexpr std::string_view kClient = "192.0.2.7";

// The member order matters. The database is built last, because its options use the directory,
// clock and console, and it is destroyed first, while the references held by its callbacks are
// still valid and the directory still exists for a last save.
class TokenAPITest : public ::testing::Test {
 protected:
  TokenAPITest() : zone_("UTC"), database_(ManualOptions(dir_ / "data/qor99", clock_, console_)) {}

  // The reply body of a refusal: an object with the single member "error".
  static json::Value Error(const char* message) { return json::Value{{"error", message}}; }

  ZoneGuard zone_;
  TempDir dir_;
  ManualClock clock_;
  Console console_;
  TokenDatabase database_;
};

// Separates two kinds of refusal: a body that does not decode is audited, while one that decodes
// but lacks a member is answered without an audit record.
TEST_F(TokenAPITest, StoreTokenRefusesBadRequests) {
  struct Case {
    const char* body;
    int status;
    const char* error;
    bool audited;
  };
  // Decoding stops after the first JSON value, so trailing junk still gives 200, but a comma
  // before the closing brace lies inside the value and fails. A null body acts like an empty
  // object: both IDs are missing.
  const Case cases[] = {
      {"{", 400, "Invalid request", true},
      {R"({"server_id":"s","bootstrap_token":"sekrit)", 400, "Invalid request", true},
      {R"({"server_id":"s","bootstrap_token":"sekrit"} junk)", 200, nullptr, false},
      {R"({"server_id":"s","bootstrap_token":"sekrit",})", 400, "Invalid request", true},
      {R"({"server_id": 5})", 400, "Invalid request", true},
      {"[]", 400, "Invalid request", true},
      {"{}", 400, "Server ID and token required", false},
      {"null", 400, "Server ID and token required", false},
      {R"({"server_id": "s"})", 400, "Server ID and token required", false},
      {R"({"bootstrap_token": "t"})", 400, "Server ID and token required", false},
  };
  for (const Case& c : cases) {
    Outcome outcome = StoreBootstrapTokenOutcome(database_, c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body;
    if (c.error == nullptr) continue;  // what follows the first value is ignored
    EXPECT_EQ(outcome.body, Error(c.error)) << c.body;
    EXPECT_EQ(outcome.audit.has_value(), c.audited) << c.body;
    if (c.audited) {
      EXPECT_EQ(outcome.audit->event, "TOKEN_STORE_ERROR");
      EXPECT_EQ(outcome.audit->message, "Invalid request");
      EXPECT_FALSE(outcome.audit->details.empty());
      // The decoder's text never carries the token.
      EXPECT_EQ(outcome.audit->details.find("sekrit"), std::string::npos) << outcome.audit->details;
    }
  }
  // Just the row with trailing junk stored something; no refused body left a token behind.
  EXPECT_EQ(database_.Store().Tokens().size(), 1u);
}

// A token may be stored before its server registers, and the lookup then finds it without a
// record.
TEST_F(TokenAPITest, AStoredTokenForAnUnknownServerIsReturned) {
  Outcome stored =
      StoreBootstrapTokenOutcome(database_, R"({"server_id":"s9","bootstrap_token":"secret-tok"})");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(json::Marshal(stored.body), R"({"success":true})");
  ASSERT_TRUE(stored.audit);
  // The token lifetime takes 2026-03-01 to 2027-03-01. The audit text keeps the half second, which
  // the reply further down drops.
  EXPECT_EQ(
      *stored.audit,
      (AuditRecord{"TOKEN_STORED",
                   "Bootstrap token stored server=s9, expires=2027-03-01 09:15:02.5 +0000 UTC",
                   "INFO"}));

  Outcome token = GetBootstrapTokenOutcome(database_, "s9", kClient);
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(
      json::Marshal(token.body),
      R"({"bootstrap_token":"secret-tok","expires_at":"2027-03-01T09:15:02Z","server_id":"s9"})");
  // Marks the outcome as carrying secret material; the bootstrap and list outcomes are checked for
  // the same mark.
  EXPECT_TRUE(token.secret);
  EXPECT_EQ(token.audit, (AuditRecord{"SERVER_TOKEN_DELIVERED", "Bootstrap token delivered",
                                      "server=s9, client=192.0.2.7"}));
}

// Whoever learns a server ID must not get its token (and with it the
// server's keys) after the server itself has: a token is handed out once,
// until a new one is stored or the server registers again, and the server
// keeps bootstrapping with the token it got. The delivery is kept in the file.
TEST_F(TokenAPITest, ABootstrapTokenIsHandedOutOnce) {
  ServerRegistration record = SampleServer("s", clock_.wall);
  // Copied before the record is moved into the database, because the checks below still need it.
  const std::string token = record.bootstrap_token;
  database_.RegisterServer(std::move(record),
                           BootstrapTokenInfo{token, clock_.wall.Add(kBootstrapTokenLifetime)});
  const Outcome refused = ErrorOutcome(
      404, "Token already delivered",
      AuditRecord{"SERVER_TOKEN_ERROR", "Token already delivered", "server=s, client=192.0.2.7"});
  // Compares status, body and audit record, so each later refusal must be the same as the first in
  // all three.
  auto expect_refused = [&](const Outcome& outcome) {
    EXPECT_EQ(outcome.status, refused.status);
    EXPECT_EQ(outcome.body, refused.body);
    EXPECT_EQ(outcome.audit, refused.audit);
  };

  Outcome first = GetBootstrapTokenOutcome(database_, "s", kClient);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body["bootstrap_token"], token);
  expect_refused(GetBootstrapTokenOutcome(database_, "s", kClient));
  expect_refused(GetBootstrapTokenOutcome(database_, "s", kClient));
  const std::string bootstrap = R"({"server_id":"s","bootstrap_token":")" + token + R"("})";
  // Delivery limits handing the token out, not using it: bootstrapping with the delivered token
  // works repeatedly.
  EXPECT_EQ(ServerBootstrapOutcome(database_, bootstrap).status, 200);
  EXPECT_EQ(ServerBootstrapOutcome(database_, bootstrap).status, 200);

  // Kept across a restart.
  database_.FlushPendingSaves();
  {
    // A delivery leaves its save pending, so without the flush above this second database would
    // read a file that does not know of it.
    TokenDatabase reloaded(ManualOptions(dir_ / "data/qor99", clock_, console_));
    reloaded.loadTokens();
    expect_refused(GetBootstrapTokenOutcome(reloaded, "s", kClient));
  }

  // A new token is handed out once again.
  ASSERT_EQ(
      StoreBootstrapTokenOutcome(database_, R"({"server_id":"s","bootstrap_token":"n"})").status,
      200);
  EXPECT_EQ(GetBootstrapTokenOutcome(database_, "s", kClient).body["bootstrap_token"], "n");
  expect_refused(GetBootstrapTokenOutcome(database_, "s", kClient));

  // So is the token of a new registration.
  ServerRegistration again = SampleServer("s", clock_.wall);
  again.bootstrap_token = "r";
  // The stored token expires at the current instant, which still counts as valid, so the delivery
  // below works without moving the clock.
  database_.RegisterServer(std::move(again), BootstrapTokenInfo{"r", clock_.wall});
  EXPECT_EQ(GetBootstrapTokenOutcome(database_, "s", kClient).body["bootstrap_token"], "r");
  expect_refused(GetBootstrapTokenOutcome(database_, "s", kClient));

  // The token a record keeps after its stored token expired counts too.
  clock_.Advance(std::chrono::seconds(1));
  // One second past the expiry, this bootstrap also removes the entry from the token store. The
  // next lookup therefore depends on the record, whose own token was marked as delivered too.
  EXPECT_EQ(ServerBootstrapOutcome(database_, R"({"server_id":"s","bootstrap_token":"r"})").body,
            Error("Token expired"));
  expect_refused(GetBootstrapTokenOutcome(database_, "s", kClient));
}

// The lookup tries the token store first, then the token in the server's record. Here both are
// missing in turn, and the 404 text tells an unknown server from a known one without a token.
TEST_F(TokenAPITest, TokenLookupFallsBackToTheRecord) {
  EXPECT_EQ(GetBootstrapTokenOutcome(database_, "", kClient).body, Error("server_id required"));
  EXPECT_EQ(GetBootstrapTokenOutcome(database_, "", kClient).status, 400);
  EXPECT_EQ(GetBootstrapTokenOutcome(database_, "nobody", kClient).body, Error("Server not found"));
  EXPECT_EQ(GetBootstrapTokenOutcome(database_, "nobody", kClient).status, 404);

  ServerRegistration without = SampleServer("bare", clock_.wall);
  without.bootstrap_token.clear();
  // The record's own token was cleared above and registering does not fill it in, so "t" exists in
  // the token store alone.
  database_.RegisterServer(std::move(without), BootstrapTokenInfo{"t", clock_.wall});
  // The token store's entry goes by an expired bootstrap...
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ServerBootstrapOutcome(database_, R"({"server_id":"bare","bootstrap_token":"t"})").body,
            Error("Token expired"));
  // ...and the record has none of its own.
  Outcome none = GetBootstrapTokenOutcome(database_, "bare", kClient);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, Error("No bootstrap token found for this server"));
}

// The first attempt after the expiry finds the stored token, reports it as expired and removes it;
// the second finds nothing. The client sees 401 both times, with a different text.
TEST_F(TokenAPITest, AnExpiredTokenIsRefusedOnceAsExpiredThenAsInvalid) {
  ServerRegistration record = SampleServer("s", clock_.wall);
  std::string token = record.bootstrap_token;
  Timestamp expiry = clock_.wall.Add(std::chrono::hours(1));
  record.token_expires_at = expiry;
  database_.RegisterServer(std::move(record), BootstrapTokenInfo{token, expiry});
  const std::string body = R"({"server_id":"s","bootstrap_token":")" + token + R"("})";

  // Two hours on, against a lifetime of one hour: now is 11:15:02.5 and the token ended at
  // 10:15:02.5.
  clock_.Advance(std::chrono::hours(2));
  Outcome expired = ServerBootstrapOutcome(database_, body);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, Error("Token expired"));
  EXPECT_EQ(*expired.audit,
            (AuditRecord{"BOOTSTRAP_ERROR", "Token expired for server=s", "ERROR"}));

  Outcome invalid = ServerBootstrapOutcome(database_, body);
  EXPECT_EQ(invalid.status, 401);
  EXPECT_EQ(invalid.body, Error("Invalid token"));
  EXPECT_EQ(*invalid.audit,
            (AuditRecord{"BOOTSTRAP_ERROR", "No token found for server=s", "ERROR"}));

  // The record still carries the (expired) token.
  Outcome lookup = GetBootstrapTokenOutcome(database_, "s", kClient);
  // The fallback to the record does not check the expiry: the token is delivered together with an
  // expires_at that has already passed.
  EXPECT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.body["bootstrap_token"], token);
  EXPECT_EQ(lookup.body["expires_at"], "2026-03-01T10:15:02Z");
}

// The client gets the same "Invalid token" for an unknown server and for a wrong token; the audit
// details alone tell the two apart.
TEST_F(TokenAPITest, BootstrapRefusesBadRequestsAndWrongTokens) {
  database_.RegisterServer(SampleServer("s", clock_.wall),
                           BootstrapTokenInfo{"right", clock_.wall.Add(std::chrono::hours(1))});
  // A token without a record passes the token check and then fails on the missing server, which is
  // why that row expects 404 and not 401.
  database_.StoreBootstrapToken("orphan", "o");
  struct Case {
    std::string body;
    int status;
    const char* error;
    std::optional<AuditRecord> audit;  // details "" = the decoder's text, not checked
  };
  // The row with "Right" shows that tokens are compared with regard to case.
  const Case cases[] = {
      {"{", 400, "Invalid request", AuditRecord{"BOOTSTRAP_ERROR", "Invalid request", ""}},
      {R"({"server_id":"s","bootstrap_token":false})", 400, "Invalid request",
       AuditRecord{"BOOTSTRAP_ERROR", "Invalid request", ""}},
      {R"({"server_id":"s"})", 400, "Server ID and token required", std::nullopt},
      {R"({"bootstrap_token":"right"})", 400, "Server ID and token required", std::nullopt},
      {R"({"server_id":"x","bootstrap_token":"right"})", 401, "Invalid token",
       AuditRecord{"BOOTSTRAP_ERROR", "No token found for server=x", "ERROR"}},
      {R"({"server_id":"s","bootstrap_token":"wrong"})", 401, "Invalid token",
       AuditRecord{"BOOTSTRAP_ERROR", "Token mismatch for server=s", "ERROR"}},
      {R"({"server_id":"s","bootstrap_token":"Right"})", 401, "Invalid token",
       AuditRecord{"BOOTSTRAP_ERROR", "Token mismatch for server=s", "ERROR"}},
      {R"({"server_id":"orphan","bootstrap_token":"o"})", 404, "Server not found",
       AuditRecord{"BOOTSTRAP_ERROR", "Server not found server=orphan", "ERROR"}},
  };
  for (const Case& c : cases) {
    Outcome outcome = ServerBootstrapOutcome(database_, c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body;
    EXPECT_EQ(outcome.body, Error(c.error)) << c.body;
    // Fatal on a mismatch, because the lines below dereference both records.
    ASSERT_EQ(outcome.audit.has_value(), c.audit.has_value()) << c.body;
    if (!c.audit) continue;
    EXPECT_EQ(outcome.audit->event, c.audit->event) << c.body;
    EXPECT_EQ(outcome.audit->message, c.audit->message) << c.body;
    if (!c.audit->details.empty()) {
      EXPECT_EQ(outcome.audit->details, c.audit->details) << c.body;
    }
    // The stored token must not show up in the audit message of a refusal.
    EXPECT_EQ(outcome.audit->message.find("right"), std::string::npos);
  }
}

// A bootstrap does not use up the token. Each one sets the server's expiry to a day after the
// current time, while created_at stays at the registration.
TEST_F(TokenAPITest, BootstrapTwiceSucceedsAndMovesTheExpiryForward) {
  ServerRegistration record = SampleServer("s", clock_.wall);
  // Registers a copy of the record. The stored token "tok" differs from the record's own one, and
  // bootstrap goes by the stored one.
  database_.RegisterServer(ServerRegistration(record),
                           BootstrapTokenInfo{"tok", clock_.wall.Add(kBootstrapTokenLifetime)});
  const std::string body = R"({"server_id":"s","bootstrap_token":"tok"})";
  clock_.Advance(std::chrono::seconds(10));
  Outcome first = ServerBootstrapOutcome(database_, body);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.secret);
  EXPECT_EQ(*first.audit,
            (AuditRecord{"BOOTSTRAP_SUCCESS", "Server bootstrap completed server=s", "INFO"}));
  // Compared as text, so the member order counts as well. Byte members are Base64: 4,5,6,7 gives
  // BAUGBw==. The expiry is 1772356502 + 10 + 86400 = 1772442912.
  const std::string expected =
      R"({"success":true,"fingerprint":"fp-s","device_name":"device-s","dilithium_public":"AQID",)"
      R"("dilithium_private":"BAUGBw==","ed25519_public":"CAk=","ed25519_private":"CgsM",)"
      R"("master_mnemonic":")" +
      std::string(64, 'a') + R"(","pepper":")" + Base64Encode(Bytes(32, 0x5a)) +
      R"(","users":{},"word_counts":{},"user_knock_words":{},"created_at":1772356502,)"
      R"("expires_at":1772442912})";
  EXPECT_EQ(json::Marshal(first.body), expected);

  clock_.Advance(std::chrono::seconds(10));
  Outcome second = ServerBootstrapOutcome(database_, body);
  ASSERT_EQ(second.status, 200);
  // Ten seconds after the first bootstrap, hence ten more: 1772442922.
  EXPECT_EQ(second.body["expires_at"], 1772442922);
  EXPECT_EQ(database_.Store().Server("s")->last_seen, clock_.wall);
}

// A heartbeat takes a server ID and no token. A missing ID decodes as empty and is looked up like
// another unknown one, giving 404 instead of 400. None of the outcomes is audited.
TEST_F(TokenAPITest, Heartbeat) {
  database_.RegisterServer(SampleServer("s", clock_.wall), BootstrapTokenInfo{"t", clock_.wall});
  struct Case {
    const char* body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"{", 400, R"({"error":"Invalid request"})"},
      {R"({"server_id":1})", 400, R"({"error":"Invalid request"})"},
      {"{}", 404, R"({"error":"Server not found"})"},
      {R"({"server_id":"x"})", 404, R"({"error":"Server not found"})"},
      {R"({"server_id":"s"})", 200, R"({"expires_at":"2026-03-02T09:15:02Z","status":"ok"})"},
  };
  for (const Case& c : cases) {
    Outcome outcome = ServerHeartbeatOutcome(database_, c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body;
    EXPECT_EQ(json::Marshal(outcome.body), c.reply) << c.body;
    EXPECT_FALSE(outcome.audit) << c.body;
  }
}

// An empty list is the JSON value null, not [], and clients have to accept both shapes.
TEST_F(TokenAPITest, ListGivesNullOrEveryRecordInFull) {
  Outcome empty = ServerListOutcome(database_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(json::Marshal(empty.body), "null");

  database_.RegisterServer(SampleServer("b", clock_.wall), BootstrapTokenInfo{"t", clock_.wall});
  database_.RegisterServer(SampleServer("a", clock_.wall), BootstrapTokenInfo{"t", clock_.wall});
  Outcome list = ServerListOutcome(database_);
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.secret);
  ASSERT_TRUE(list.body.is_array());
  ASSERT_EQ(list.body.size(), 2u);
  for (const json::Value& record : list.body) {
    // This is the token from the record; the "t" held in the token store does not appear here.
    EXPECT_EQ(record["bootstrap_token"], std::string(64, 'b'));
    EXPECT_EQ(record["dilithium_private"], "BAUGBw==");
    EXPECT_EQ(record["master_mnemonic"], std::string(64, 'a'));
    // A listed record keeps the fraction of a second, unlike the expires_at of the token and
    // heartbeat replies.
    EXPECT_EQ(record["token_expires_at"], "2027-03-01T09:15:02.5Z");
  }
}

}  // namespace
}  // namespace qor99::registry
