// The registry, identity-file and token-database endpoints, driven through
// the route table with the access guard in front (as the service registers
// them), over a database on a temporary directory with a clock the test moves.
#include "web/registry_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/identity_json.h"
#include "http/reply.h"
#include "registry/support.h"
#include "reply_support.h"
#include "store/file_io.h"
#include "store/file_name.h"
#include "support.h"
#include "support/sample_identities.h"
#include "web/token.h"

namespace qor99::web {
namespace {

using namespace std::string_literals;
using testing::AuditTrail;
using ::testing::HasSubstr;
using testing::kToken;
using testing::MakeRequest;
using ::testing::Not;
using testing::Read;
using testing::Reply;
using ::testing::StartsWith;

const std::string kStoreMessage(store::kInvalidFileNameMessage);

std::string ErrorBody(const std::string& message) {
  json::Value body = json::Value::object();
  body["error"] = message;
  return json::Encode(body);
}

std::string IdentityBody(const engine::Identity& identity) {
  return json::Encode(engine::ToJSON(identity));
}

class RegistryAPITest : public ::testing::Test {
 protected:
  RegistryAPITest()
      : database_(registry::testing::ManualOptions(dir_ / "db", clock_, console_)),
        identities_(dir_ / "identities"),
        api_(
            registry_, database_, audit_.logger(),
            [](const HTTPRequest& http) { return HasValidToken(http, kToken); }, identities_) {
    auto guard = [](Handler handler) -> Handler {
      return [handler = std::move(handler)](const Request& request, Response& response) {
        if (HasValidToken(request.http, kToken)) return handler(request, response);
        SendAPIError(response, "Unauthorized", 401);
      };
    };
    api_.Register(router_, guard);
  }

  ~RegistryAPITest() override { store::SetWriteFaultForTesting({}); }

  // `target` may carry a query; `with_token` adds the access token to it.
  Reply Call(const std::string& method, std::string target, const std::string& body = "",
             bool with_token = true) {
    if (with_token)
      target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + kToken;
    HTTPRequest http = MakeRequest(method, target);
    return Dispatch(http, body);
  }

  Reply Dispatch(const HTTPRequest& http, const std::string& body) {
    Router::Route route = router_.Resolve(http.path);
    EXPECT_NE(route.handler, nullptr) << http.path;
    Response response;
    if (route.handler != nullptr) (*route.handler)(Request{http, body}, response);
    return Read(response);
  }

  // Delete with a file name that is set as the decoded query value.
  Reply Delete(const std::string& filename) {
    HTTPRequest http = MakeRequest("DELETE", "/api/identity/delete?token=" + kToken);
    http.params.emplace("filename", filename);
    return Dispatch(http, "");
  }

  std::string AllAudit() const {
    std::string all;
    for (const std::string& line : audit_.Lines()) all += line + "\n";
    return all;
  }

  store::testing::TempDir dir_;
  registry::testing::ManualClock clock_;
  registry::testing::Console console_;
  AuditTrail audit_;
  registry::IdentityRegistry registry_;
  registry::TokenDatabase database_;
  std::string identities_;
  RegistryAPI api_;
  Router router_;
};

// --- Registry ----------------------------------------------------------------

TEST_F(RegistryAPITest, RegistryEndpointsAnswerEveryPath) {
  engine::Identity user = test_support::SampleUser();
  engine::Identity server = test_support::SampleServer("srv-1", "s1-s2-s3-s4");
  registry_.Register(user);
  registry_.Register(server);

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    bool token;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"POST", "/api/identity/get", R"({"fingerprint":"w1-w2-w3-w4"})", false, 401,
       ErrorBody("Unauthorized")},
      {"GET", "/api/identity/get", R"({"fingerprint":"w1-w2-w3-w4"})", true, 405,
       ErrorBody("Method not allowed")},
      {"POST", "/api/identity/get", "{", true, 400, ErrorBody("Invalid request")},
      {"POST", "/api/identity/get", R"({"fingerprint":"w1-w2-w3-w4"})", true, 200,
       IdentityBody(user)},
      // The server ID alone counts when both are given.
      {"POST", "/api/identity/get", R"({"server_id":"srv-1","fingerprint":"w1-w2-w3-w4"})", true,
       200, IdentityBody(server)},
      {"POST", "/api/identity/get", R"({"server_id":"nope","fingerprint":"w1-w2-w3-w4"})", true,
       404, ErrorBody("Identity not found")},
      {"POST", "/api/identity/get", "{}", true, 404, ErrorBody("Identity not found")},
      {"GET", "/api/server/auth", "{}", false, 405, ErrorBody("Method not allowed")},
      {"POST", "/api/server/auth", R"({"server_id":1})", false, 400, ErrorBody("Invalid request")},
      {"POST", "/api/server/auth", R"({"fingerprint":"x"})", false, 400,
       ErrorBody("Server ID required")},
      {"POST", "/api/server/auth", R"({"server_id":"srv-1"})", false, 400,
       ErrorBody("Fingerprint required")},
      {"POST", "/api/server/auth", R"({"server_id":"srv-1","fingerprint":"w1-w2-w3-w4"})", false,
       404, ErrorBody("Invalid server identity")},
      {"POST", "/api/server/auth", R"({"server_id":"other","fingerprint":"s1-s2-s3-s4"})", false,
       403, ErrorBody("Server ID mismatch")},
      {"POST", "/api/server/auth", R"({"server_id":"srv-1","fingerprint":"s1-s2-s3-s4"})", false,
       200,
       R"({"success":true,"dilithium_public":"AQID","ed25519_public":"BAU=","fingerprint":"s1-s2-s3-s4"})"
       "\n"},
      {"PUT", "/api/user/auth", "{}", false, 405, ErrorBody("Method not allowed")},
      {"POST", "/api/user/auth", R"({"fingerprint":"x"})", false, 400,
       ErrorBody("Username required")},
      {"POST", "/api/user/auth", R"({"username":"x"})", false, 400,
       ErrorBody("Fingerprint required")},
      {"POST", "/api/user/auth", R"({"username":"x","fingerprint":"s1-s2-s3-s4"})", false, 404,
       ErrorBody("Invalid user identity")},
      {"POST", "/api/user/auth", R"({"username":"Bob","fingerprint":"w1-w2-w3-w4"})", false, 403,
       ErrorBody("Username mismatch")},
      {"POST", "/api/user/auth",
       R"({"username":"Ada.Lovelace:w1-w2.kavo","fingerprint":"w1-w2-w3-w4"})", false, 501,
       ErrorBody("Not implemented - use session tokens")},
      {"POST", "/api/identity/revoke", R"({"fingerprint":"w1-w2-w3-w4"})", false, 401,
       ErrorBody("Unauthorized")},
      {"POST", "/api/identity/revoke", "[", true, 400, ErrorBody("Invalid request")},
      {"POST", "/api/identity/revoke", "{}", true, 400, ErrorBody("Fingerprint required")},
      {"POST", "/api/identity/revoke", R"({"fingerprint":"unknown"})", true, 404,
       ErrorBody("Identity not found")},
  };
  for (const Case& c : cases) {
    Reply reply = Call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(reply.content_type, "application/json") << c.path;
  }
  std::vector<std::string> audit = audit_.Lines();
  EXPECT_THAT(audit, ::testing::ElementsAre(
                         "SERVER_AUTH_ERROR: Invalid server identity - srv-1",
                         "SERVER_AUTH_ERROR: Server ID mismatch - expected=srv-1, got=other",
                         "USER_AUTH_ERROR: Invalid user identity - x",
                         "USER_AUTH_ERROR: Username mismatch - expected=Ada.Lovelace:w1-w2.kavo, "
                         "got=Bob"));
}

TEST_F(RegistryAPITest, RevokingAServerMakesBothLookupsMissAndAnswersAnyMethod) {
  registry_.Register(test_support::SampleServer("srv-1", "s1-s2-s3-s4"));
  // A GET with a body is served like a POST.
  Reply revoked =
      Call("GET", "/api/identity/revoke", R"({"fingerprint":"s1-s2-s3-s4","reason":"lost"})");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"success\":true}\n");
  EXPECT_EQ(Call("POST", "/api/identity/get", R"({"server_id":"srv-1"})").status, 404);
  EXPECT_EQ(Call("POST", "/api/identity/get", R"({"fingerprint":"s1-s2-s3-s4"})").status, 404);
  EXPECT_EQ(Call("POST", "/api/identity/revoke", R"({"fingerprint":"s1-s2-s3-s4"})").status, 404);
  EXPECT_THAT(
      audit_.Lines(),
      ::testing::ElementsAre("IDENTITY_REVOKE: server identity revoked - index=1000, device=1000, "
                             "reason=lost, identity="));
}

// --- Identity files ----------------------------------------------------------

TEST_F(RegistryAPITest, IdentityFilesRoundTripWithThePassphrase) {
  EXPECT_EQ(Call("GET", "/api/identity/list").body, "{\"identities\":null}\n");

  engine::Identity user = test_support::SampleUser();
  std::string save_body = R"({"identity":)" +
                          IdentityBody(user).substr(0, IdentityBody(user).size() - 1) +
                          R"(,"passphrase":"correct horse","filename":"ignored.enc.json"})";
  Reply saved = Call("POST", "/api/identity/save", save_body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string name = "user_Ada_Lovelace_w1-w2_kavo_7.enc.json";
  EXPECT_EQ(saved.body, R"({"success":true,"filename":")" + name + "\"}\n");
  EXPECT_EQ(store::testing::Mode(identities_ + "/" + name), 0600);

  EXPECT_EQ(Call("GET", "/api/identity/list").body, R"({"identities":[")" + name + "\"]}\n");

  Reply loaded = Call("POST", "/api/identity/load",
                      R"({"filename":")" + name + R"(","passphrase":"correct horse"})");
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body, IdentityBody(user));

  Reply wrong = Call("POST", "/api/identity/load",
                     R"({"filename":")" + name + R"(","passphrase":"wrong horse"})");
  EXPECT_EQ(wrong.status, 500);
  EXPECT_THAT(wrong.body, StartsWith(R"({"error":"decryption failed (wrong passphrase?): )"));

  Reply deleted = Call("DELETE", "/api/identity/delete?filename=" + name);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"success\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(identities_ + "/" + name));
  EXPECT_EQ(Call("DELETE", "/api/identity/delete?filename=" + name).body,
            ErrorBody("Identity not found"));
  EXPECT_EQ(Call("GET", "/api/identity/list").body, "{\"identities\":null}\n");
  // No success is audited, and the passphrase appears nowhere.
  EXPECT_EQ(AllAudit(), "");
}

TEST_F(RegistryAPITest, IdentityFileRequestsAreCheckedInOrder) {
  struct Case {
    std::string path;
    std::string body;
    bool token;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/api/identity/save", R"({"identity":{"type":"user"},"passphrase":"p"})", false, 401,
       "Unauthorized"},
      {"/api/identity/save", "{", true, 400, "Invalid request"},
      {"/api/identity/save", R"({"passphrase":"p"})", true, 400, "Missing identity"},
      {"/api/identity/save", R"({"identity":null,"passphrase":"p"})", true, 400,
       "Missing identity"},
      {"/api/identity/save", R"({"identity":"user","passphrase":"p"})", true, 400,
       "Invalid request"},
      {"/api/identity/save", R"({"identity":{"index":"seven"},"passphrase":"p"})", true, 400,
       "Invalid request"},
      {"/api/identity/save", R"({"identity":{"type":"user"}})", true, 400, "Missing passphrase"},
      {"/api/identity/save", R"({"identity":{"type":"user"},"passphrase":"p","filename":7})", true,
       400, "Invalid request"},
      // A name built from the identity that would leave the directory.
      {"/api/identity/save",
       R"({"identity":{"type":"server","server_id":"../../x"},"passphrase":"p"})", true, 400,
       kStoreMessage},
      {"/api/identity/load", R"({"filename":"a.enc.json","passphrase":"p"})", false, 401,
       "Unauthorized"},
      {"/api/identity/load", "{", true, 400, "Invalid request"},
      {"/api/identity/load", R"({"passphrase":"p"})", true, 400, "Missing filename"},
      {"/api/identity/load", R"({"filename":"a.enc.json"})", true, 400, "Missing passphrase"},
      {"/api/identity/list", "", false, 401, "Unauthorized"},
      {"/api/identity/delete?filename=a.enc.json", "", false, 401, "Unauthorized"},
      {"/api/identity/delete", "", true, 400, "Missing filename"},
  };
  for (const Case& c : cases) {
    Reply reply = Call("POST", c.path, c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(reply.body, ErrorBody(c.message)) << c.path << " " << c.body;
  }
  EXPECT_TRUE(store::testing::Entries(identities_).empty());
}

TEST_F(RegistryAPITest, NamesThatCouldLeaveTheDirectoryAreRefusedBeforeAnyFileIsTouched) {
  // A victim beside the directory, reachable by "../".
  std::filesystem::create_directories(identities_);
  store::testing::WriteFile(dir_ / "victim.enc.json", "precious");
  const std::string names[] = {
      "../victim.enc.json", "../x", "a/b", "/etc/passwd",
      "x\0y.enc.json"s,     ".",    "..",  std::string(256, 'a'),
  };
  for (const std::string& name : names) {
    json::Value body = json::Value::object();
    body["filename"] = name;
    body["passphrase"] = "p";
    Reply loaded = Call("POST", "/api/identity/load", json::Encode(body));
    EXPECT_EQ(loaded.status, 400) << name;
    EXPECT_EQ(loaded.body, ErrorBody(kStoreMessage)) << name;
    Reply deleted = Delete(name);
    EXPECT_EQ(deleted.status, 400) << name;
    EXPECT_EQ(deleted.body, ErrorBody(kStoreMessage)) << name;
  }
  EXPECT_EQ(store::testing::ReadFile(dir_ / "victim.enc.json"), "precious");
  // The longest allowed name is merely absent.
  EXPECT_EQ(Delete(std::string(255, 'a')).status, 404);
}

TEST_F(RegistryAPITest, EntriesThatAreNotRegularFilesAreNeverFollowed) {
  std::filesystem::create_directories(identities_);
  store::testing::WriteFile(dir_ / "outside.enc.json", "precious");
  ASSERT_EQ(::symlink("../outside.enc.json", (identities_ + "/link.enc.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((identities_ + "/fifo.enc.json").c_str(), 0600), 0);
  std::filesystem::create_directories(identities_ + "/dir.enc.json");

  // None is listed.
  EXPECT_EQ(Call("GET", "/api/identity/list").body, "{\"identities\":null}\n");

  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {"link.enc.json", "Too many levels of symbolic links"},
      {"fifo.enc.json", "not a regular file"},  // and opening it does not wait for a writer
      {"dir.enc.json", "not a regular file"},
  };
  for (const Case& c : cases) {
    Reply loaded =
        Call("POST", "/api/identity/load", R"({"filename":")" + c.name + R"(","passphrase":"p"})");
    EXPECT_EQ(loaded.status, 500) << c.name;
    EXPECT_THAT(loaded.body, HasSubstr(c.reason)) << c.name << ": " << loaded.body;
    Reply deleted = Delete(c.name);
    EXPECT_EQ(deleted.status, 500) << c.name;
    EXPECT_THAT(deleted.body, HasSubstr("not a regular file")) << c.name << ": " << deleted.body;
  }
  EXPECT_EQ(store::testing::ReadFile(dir_ / "outside.enc.json"), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(identities_ + "/link.enc.json"));

  // A save whose file name is a planted link replaces the link, not its target.
  engine::Identity user = test_support::SampleUser();
  const std::string name = "user_Ada_Lovelace_w1-w2_kavo_7.enc.json";
  ASSERT_EQ(::symlink("../outside.enc.json", (identities_ + "/" + name).c_str()), 0);
  std::string body = IdentityBody(user);
  body.pop_back();  // the line feed
  Reply saved =
      Call("POST", "/api/identity/save", R"({"identity":)" + body + R"(,"passphrase":"pass"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_FALSE(std::filesystem::is_symlink(identities_ + "/" + name));
  EXPECT_EQ(store::testing::ReadFile(dir_ / "outside.enc.json"), "precious");
}

// --- Token database ----------------------------------------------------------

TEST_F(RegistryAPITest, StoringATokenNeedsTheAccessTokenAndNeverShowsTheToken) {
  const std::string secret_token(64, 'c');
  const std::string body = R"({"server_id":"s1","bootstrap_token":")" + secret_token + "\"}";

  Reply refused = Call("POST", "/api/server/store-token", body, /*with_token=*/false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, ErrorBody("Unauthorized"));
  EXPECT_EQ(Call("GET", "/api/server/token?server_id=s1").status, 404);
  // The handler's own test refuses (and audits) even without the guard.
  HTTPRequest no_token = MakeRequest("POST", "/api/server/store-token");
  Response response;
  api_.handleStoreBootstrapToken(Request{no_token, body}, response);
  EXPECT_EQ(response.status, 401);
  EXPECT_THAT(
      audit_.Lines(),
      ::testing::ElementsAre("API: POST /api/server/store-token from 192.0.2.7 - Status: 401"));

  EXPECT_EQ(Call("GET", "/api/server/store-token", body).body, ErrorBody("Method not allowed"));
  Reply stored = Call("POST", "/api/server/store-token", body);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "{\"success\":true}\n");
  Reply token = Call("GET", "/api/server/token?server_id=s1", "", /*with_token=*/false);
  EXPECT_EQ(token.status, 200);
  EXPECT_THAT(token.body, HasSubstr("\"bootstrap_token\":\"" + secret_token + "\""));
  EXPECT_THAT(AllAudit(), HasSubstr("TOKEN_STORED: Bootstrap token stored server=s1, expires="));

  // Bootstrap attempts, good and bad, audit without the token either.
  for (const std::string& attempt :
       {R"({"server_id":"s1","bootstrap_token":")" + secret_token + "\"}",
        R"({"server_id":"s1","bootstrap_token":")" + secret_token + "x\"}",
        R"({"server_id":"s1","bootstrap_token":")" + secret_token}) {
    Call("POST", "/api/server/bootstrap", attempt, false);
  }
  EXPECT_THAT(AllAudit(), Not(HasSubstr(secret_token)));
  for (const std::string& line : console_.Lines()) EXPECT_THAT(line, Not(HasSubstr(secret_token)));
}

TEST_F(RegistryAPITest, TokenEndpointsAnswerEveryPath) {
  registry::testing::ZoneGuard utc("UTC");
  registry::Timestamp now = clock_.wall;
  registry::ServerRegistration record = registry::testing::SampleServer("s1", now);
  const std::string token = record.bootstrap_token;
  database_.RegisterServer(record, registry::BootstrapTokenInfo{token, record.token_expires_at});
  const std::string good = R"({"server_id":"s1","bootstrap_token":")" + token + "\"}";

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    bool token;
    int status;
    std::string reply;  // the whole body, or a prefix ending in "..."
  };
  const Case cases[] = {
      {"GET", "/api/server/token", "", false, 400, ErrorBody("server_id required")},
      {"GET", "/api/server/token?server_id=none", "", false, 404, ErrorBody("Server not found")},
      {"POST", "/api/server/token?server_id=s1", "", false, 200,
       R"({"bootstrap_token":")" + token +
           R"(","expires_at":"2027-03-01T09:15:02Z","server_id":"s1"})"
           "\n"},
      // Handed out once.
      {"GET", "/api/server/token?server_id=s1", "", false, 404,
       ErrorBody("Token already delivered")},
      {"GET", "/api/server/bootstrap", good, false, 405, ErrorBody("Method not allowed")},
      {"POST", "/api/server/bootstrap", "x", false, 400, ErrorBody("Invalid request")},
      {"POST", "/api/server/bootstrap", R"({"server_id":"s1"})", false, 400,
       ErrorBody("Server ID and token required")},
      {"POST", "/api/server/bootstrap", R"({"server_id":"s2","bootstrap_token":"t"})", false, 401,
       ErrorBody("Invalid token")},
      {"POST", "/api/server/bootstrap", R"({"server_id":"s1","bootstrap_token":"t"})", false, 401,
       ErrorBody("Invalid token")},
      {"POST", "/api/server/bootstrap", good, false, 200,
       R"({"success":true,"fingerprint":"fp-s1","device_name":"device-s1",...)"},
      {"GET", "/api/server/heartbeat", R"({"server_id":"s1"})", false, 405,
       ErrorBody("Method not allowed")},
      {"POST", "/api/server/heartbeat", "[1]", false, 400, ErrorBody("Invalid request")},
      {"POST", "/api/server/heartbeat", "{}", false, 404, ErrorBody("Server not found")},
      {"POST", "/api/server/heartbeat", R"({"server_id":"s1"})", false, 200,
       R"({"expires_at":"2026-03-02T09:15:02Z","status":"ok"})"
       "\n"},
      {"GET", "/api/server/list", "", false, 401, ErrorBody("Unauthorized")},
      {"DELETE", "/api/server/list", "", true, 200, R"([{"server_id":"s1",...)"},
  };
  for (const Case& c : cases) {
    Reply reply = Call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    if (c.reply.ends_with("...")) {
      EXPECT_THAT(reply.body, StartsWith(c.reply.substr(0, c.reply.size() - 3))) << c.path;
    } else {
      EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.path << " " << c.body;
    }
    EXPECT_EQ(reply.content_type, "application/json") << c.path;
  }
  EXPECT_THAT(
      audit_.Lines(),
      ::testing::ElementsAre("SERVER_TOKEN_DELIVERED: Bootstrap token delivered - server=s1, "
                             "client=192.0.2.7",
                             "SERVER_TOKEN_ERROR: Token already delivered - server=s1, "
                             "client=192.0.2.7",
                             "BOOTSTRAP_ERROR: Invalid request - invalid JSON",
                             "BOOTSTRAP_ERROR: No token found for server=s2 - ERROR",
                             "BOOTSTRAP_ERROR: Token mismatch for server=s1 - ERROR",
                             "BOOTSTRAP_SUCCESS: Server bootstrap completed server=s1 - INFO"));
}

TEST_F(RegistryAPITest, AnExpiredTokenIsRefusedOnceAsExpiredThenAsInvalid) {
  registry::ServerRegistration record = registry::testing::SampleServer("s1", clock_.wall);
  const std::string token = record.bootstrap_token;
  database_.RegisterServer(record, registry::BootstrapTokenInfo{token, record.token_expires_at});
  clock_.Advance(std::chrono::hours(366 * 24));
  const std::string body = R"({"server_id":"s1","bootstrap_token":")" + token + "\"}";
  EXPECT_EQ(Call("POST", "/api/server/bootstrap", body, false).body, ErrorBody("Token expired"));
  EXPECT_EQ(Call("POST", "/api/server/bootstrap", body, false).body, ErrorBody("Invalid token"));
  // The record still holds it.
  Reply held = Call("GET", "/api/server/token?server_id=s1", "", false);
  EXPECT_EQ(held.status, 200);
  EXPECT_THAT(held.body, HasSubstr(token));
}

TEST_F(RegistryAPITest, AThousandHeartbeatsCauseOnlyAFewWrites) {
  database_.RegisterServer(registry::testing::SampleServer("s1", clock_.wall),
                           registry::BootstrapTokenInfo{std::string(64, 'b'), clock_.wall});
  std::atomic<int> writes = 0;
  store::SetWriteFaultForTesting([&writes](store::WriteStep step) -> std::optional<int> {
    if (step == store::WriteStep::kCreate) ++writes;
    return std::nullopt;
  });
  // A thousand heartbeats over one second of the database's clock.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Call("POST", "/api/server/heartbeat", R"({"server_id":"s1"})", false).status, 200);
    clock_.Advance(std::chrono::milliseconds(1));
  }
  database_.FlushPendingSaves();
  store::SetWriteFaultForTesting({});
  EXPECT_GE(writes.load(), 1);
  EXPECT_LE(writes.load(), 3);
}

}  // namespace
}  // namespace qor99::web
