// Server enrolment against the built program: a simulated ZELK server sets
// up, long-polls and is registered by an operator, over HTTP, with the
// token database on disk and across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "crypto/crypto.h"
#include "crypto/dilithium5.h"
#include "engine/server_keys.h"
#include "support.h"
#include "web/token.h"
#include "web_program.h"

namespace qor99::web {
namespace {

using testing::TempDirectory;
using testing::WebProgram;

const std::string kProof = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class EnrolProgramTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}, const char* mode = "internal") {
    port_ = testing::FreePort();
    std::vector<std::string> args = {"--web", mode, "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<WebProgram>(QOR99_PROGRAM, args, work_.path(), port_);
    ASSERT_TRUE(program_->running()) << program_->Err();
    token_ = program_->Token();
    ASSERT_EQ(token_.size(), 64u) << program_->Err();
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    httplib::Client client = program_->Client();
    client.set_read_timeout(std::chrono::seconds(90));
    return client.Post(path, headers, body, "application/json");
  }

  // Setup; the reply's code and registration URL.
  std::pair<std::string, std::string> setUpRegistration(const httplib::Headers& headers = {}) {
    httplib::Result reply = post("/api/server/setup", "{}", headers);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    json::Value body = json::Parse(reply->body).value_or(json::Value());
    return {body.value("code", ""), body.value("register_url", "")};
  }

  static std::string registrationToken(const std::string& url) {
    size_t at = url.find("&token=");
    return at == std::string::npos ? std::string() : url.substr(at + 7);
  }

  static std::string serverBody(const std::string& code, int device_id = 1000) {
    json::Value body = json::Value::object();
    body["code"] = code;
    body["proof"] = kProof;
    body["type"] = "server";
    body["device_id"] = device_id;
    body["server_id"] = "pending";
    return json::Marshal(body);
  }

  std::string tokenFile() const {
    std::ifstream in(work_.path() / "data" / "qor99" / "tokens.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDirectory work_;
  int port_ = 0;
  std::unique_ptr<WebProgram> program_;
  std::string token_;
};

TEST_F(EnrolProgramTest, AServerEnrolsByProofAndItsWaitingPollGetsThePublicResult) {
  start();
  auto [code, url] = setUpRegistration();
  ASSERT_EQ(code.size(), 64u);
  const std::string registration_token = registrationToken(url);
  ASSERT_EQ(registration_token.size(), 64u);
  EXPECT_EQ(url.find(token_), std::string::npos) << "the access token must not be handed out";

  // The registration token opens no guarded endpoint.
  httplib::Result guarded = post("/api/generate-with-proof?token=" + registration_token,
                                 R"({"proof":")" + kProof + R"(","mode":0,"wordCount":9})");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 401);

  // The page renders for the link as handed out.
  httplib::Client client = program_->Client();
  httplib::Result page = client.Get(url.substr(url.find("/register-identity")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(code), std::string::npos);

  std::future<httplib::Result> poll = std::async(std::launch::async, [this, code = code] {
    return post("/api/server/poll", R"({"code":")" + code + "\"}");
  });
  // The registration as the page sends it, admitted by the registration token.
  httplib::Result registered =
      post("/api/identity/register?token=" + registration_token, serverBody(code));
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  json::Value identity = json::Parse(registered->body)->at("identity");
  const std::string server_id = identity["server_id"];

  // The poll was waiting or comes right after (the result waits for it):
  // either way it gets the result.
  httplib::Result result = poll.get();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  json::Value public_result = *json::Parse(result->body);
  EXPECT_EQ(public_result["success"], true);
  EXPECT_EQ(public_result["server_id"], server_id);
  EXPECT_TRUE(public_result["dilithium_private"].is_null());
  EXPECT_TRUE(public_result["ed25519_private"].is_null());
  EXPECT_TRUE(public_result["pepper"].is_null());
  EXPECT_EQ(public_result["master_mnemonic"], "");

  // Once: the token is used up.
  httplib::Result again =
      post("/api/identity/register?token=" + registration_token, serverBody(code));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);

  // The lasting record holds keys equal to the engine's for this proof and device.
  Result<engine::ServerSetupResult> keys =
      engine::deriveServerKeysFromProof(*HexDecode(kProof), server_id, 1000);
  ASSERT_TRUE(keys);
  json::Value file = *json::Parse(tokenFile());
  json::Value record = file["servers"][server_id];
  EXPECT_EQ(record["dilithium_private"],
            Base64Encode(ByteView(keys->dilithium_private.data(), keys->dilithium_private.size())));
  EXPECT_EQ(record["ed25519_public"], Base64Encode(keys->ed25519_public));
  EXPECT_EQ(record["master_mnemonic"], std::string(keys->master_mnemonic.View()));
  EXPECT_EQ(record["bootstrap_token"].get<std::string>().size(), 64u);

  // The token never reaches the audit log or the console.
  std::ifstream audit(work_.path() / "log" / "qor99" / "audit.log");
  std::stringstream audit_text;
  audit_text << audit.rdbuf();
  EXPECT_NE(audit_text.str().find("SERVER_REGISTERED"), std::string::npos);
  EXPECT_EQ(audit_text.str().find(registration_token), std::string::npos);
  EXPECT_EQ(program_->Out().find(registration_token), std::string::npos);
  EXPECT_EQ(program_->Err().find(registration_token), std::string::npos);

  // After a restart the record is read back from the file.
  ASSERT_NE(program_->Stop(), -1);
  start();
  EXPECT_NE((program_->Out() + program_->Err()).find("Loaded 1 servers and 1 tokens"),
            std::string::npos)
      << program_->Err();
}

// The whole life of an enrolled server against the program: registration,
// its bootstrap token (handed out once), bootstrap (keys equal to the
// engine's, an Ed25519 key that signs), heartbeats, after a restart bootstrap
// again with the same token and the registry answering for the server, and
// revocation, after which neither lookup finds it, across a restart too.
TEST_F(EnrolProgramTest, AnEnrolledServerBootstrapsAfterARestartAndIsRevoked) {
  start();
  auto [code, url] = setUpRegistration();
  ASSERT_EQ(code.size(), 64u);
  httplib::Result registered =
      post("/api/identity/register?token=" + registrationToken(url), serverBody(code, 1001));
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  json::Value identity = json::Parse(registered->body)->at("identity");
  const std::string server_id = identity["server_id"];
  const std::string fingerprint = identity["fingerprint"];
  ASSERT_FALSE(server_id.empty());
  Result<engine::ServerSetupResult> keys =
      engine::deriveServerKeysFromProof(*HexDecode(kProof), server_id, 1001);
  ASSERT_TRUE(keys);

  // The token is fetched once, as a ZELK server does after its
  // registration; whoever asks for it later gets 404, audited.
  std::string bootstrap_token;
  {
    httplib::Client client = program_->Client();
    httplib::Result token = client.Get("/api/server/token?server_id=" + server_id);
    ASSERT_TRUE(token);
    ASSERT_EQ(token->status, 200) << token->body;
    bootstrap_token = json::Parse(token->body)->value("bootstrap_token", "");
    ASSERT_EQ(bootstrap_token.size(), 64u);
    httplib::Result again = client.Get("/api/server/token?server_id=" + server_id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
    EXPECT_EQ(again->body, "{\"error\":\"Token already delivered\"}\n");
    std::ifstream audit(work_.path() / "log" / "qor99" / "audit.log");
    std::stringstream audit_text;
    audit_text << audit.rdbuf();
    EXPECT_NE(audit_text.str().find("SERVER_TOKEN_ERROR: Token already delivered - server=" +
                                    server_id + ", client=127.0.0.1"),
              std::string::npos)
        << audit_text.str();
  }
  auto bootstrap = [&] {
    json::Value request = json::Value::object();
    request["server_id"] = server_id;
    request["bootstrap_token"] = bootstrap_token;
    httplib::Result reply = post("/api/server/bootstrap", json::Marshal(request));
    EXPECT_TRUE(reply);
    if (!reply) return json::Value();
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::Parse(reply->body).value_or(json::Value());
  };

  json::Value first = bootstrap();
  EXPECT_EQ(first["fingerprint"], fingerprint);
  EXPECT_EQ(first["dilithium_public"], Base64Encode(keys->dilithium_public));
  EXPECT_EQ(first["dilithium_private"],
            Base64Encode(ByteView(keys->dilithium_private.data(), keys->dilithium_private.size())));
  EXPECT_EQ(first["ed25519_public"], Base64Encode(keys->ed25519_public));
  EXPECT_EQ(first["master_mnemonic"], std::string(keys->master_mnemonic.View()));

  // The Ed25519 key from the reply signs; the signature verifies under its
  // public half.
  Result<Bytes> ed_private = Base64Decode(first.value("ed25519_private", ""));
  Result<Bytes> ed_public = Base64Decode(first.value("ed25519_public", ""));
  ASSERT_TRUE(ed_private && ed_public);
  const std::string message = "sign-in challenge";
  const ByteView message_bytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  Result<Bytes> signature = crypto::Ed25519Sign(*ed_private, message_bytes);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::Ed25519Verify(*ed_public, message_bytes, *signature));

  // The Dilithium key from the reply likewise.
  Result<Bytes> dilithium_private = Base64Decode(first.value("dilithium_private", ""));
  Result<Bytes> dilithium_public = Base64Decode(first.value("dilithium_public", ""));
  ASSERT_TRUE(dilithium_private && dilithium_public);
  Result<Bytes> dilithium_signature = crypto::dilithium5::Sign(*dilithium_private, message_bytes);
  ASSERT_TRUE(dilithium_signature) << dilithium_signature.error().Message();
  EXPECT_TRUE(crypto::dilithium5::Verify(*dilithium_public, message_bytes, *dilithium_signature));
  EXPECT_FALSE(crypto::dilithium5::Verify(*dilithium_public, AsBytes("another challenge"),
                                          *dilithium_signature));

  httplib::Result heartbeat =
      post("/api/server/heartbeat", R"({"server_id":")" + server_id + "\"}");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->status, 200) << heartbeat->body;

  // After a restart the server bootstraps again with the token it kept, from
  // the file read back; its token is still not handed out again.
  ASSERT_NE(program_->Stop(), -1);
  start();
  json::Value again = bootstrap();
  EXPECT_EQ(again["dilithium_private"], first["dilithium_private"]);
  EXPECT_EQ(again["ed25519_private"], first["ed25519_private"]);
  httplib::Result token_again = program_->Client().Get("/api/server/token?server_id=" + server_id);
  ASSERT_TRUE(token_again);
  EXPECT_EQ(token_again->status, 404);

  // The registry knows the server after the restart: it answers for it.
  json::Value auth_request = json::Value::object();
  auth_request["server_id"] = server_id;
  auth_request["fingerprint"] = fingerprint;
  httplib::Result auth = post("/api/server/auth", json::Marshal(auth_request));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->status, 200) << auth->body;
  EXPECT_EQ(json::Parse(auth->body)->value("dilithium_public", ""),
            Base64Encode(keys->dilithium_public));
  const httplib::Headers guard = {{kTokenHeader, token_}};
  auto lookup = [&](const std::string& body) {
    httplib::Result reply = post("/api/identity/get", body, guard);
    return reply ? reply->status : -1;
  };
  const std::string by_id = R"({"server_id":")" + server_id + "\"}";
  const std::string by_fingerprint = R"({"fingerprint":")" + fingerprint + "\"}";
  EXPECT_EQ(lookup(by_id), 200);
  EXPECT_EQ(lookup(by_fingerprint), 200);

  // The registry's public key verifies the signature made with the private
  // key from the bootstrap reply.
  httplib::Result stored = post("/api/identity/get", by_id, guard);
  ASSERT_TRUE(stored);
  Result<json::Value> stored_identity = json::Parse(stored->body);
  ASSERT_TRUE(stored_identity) << stored->body;
  Result<Bytes> registry_public = Base64Decode(stored_identity->value("dilithium_public", ""));
  ASSERT_TRUE(registry_public) << stored->body;
  EXPECT_TRUE(crypto::dilithium5::Verify(*registry_public, message_bytes, *dilithium_signature));

  httplib::Result revoked = post("/api/identity/revoke", by_fingerprint, guard);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200) << revoked->body;
  EXPECT_EQ(lookup(by_id), 404);
  EXPECT_EQ(lookup(by_fingerprint), 404);

  // A revocation lasts.
  ASSERT_NE(program_->Stop(), -1);
  start();
  const httplib::Headers new_guard = {{kTokenHeader, token_}};
  httplib::Result after_restart = post("/api/identity/get", by_id, new_guard);
  ASSERT_TRUE(after_restart);
  EXPECT_EQ(after_restart->status, 404);
  httplib::Result auth_after = post("/api/server/auth", json::Marshal(auth_request));
  ASSERT_TRUE(auth_after);
  EXPECT_EQ(auth_after->status, 404);
}

TEST_F(EnrolProgramTest, LinksComeFromTheRequestBeingAnswered) {
  start();
  // A forged Host on one request...
  auto [forged_code, forged_url] = setUpRegistration({{"Host", "evil.example"}});
  EXPECT_TRUE(forged_url.starts_with("http://evil.example/register-identity?")) << forged_url;
  httplib::Client client = program_->Client();
  httplib::Result page =
      client.Get("/register-identity?code=" + forged_code + "&type=server&id=pending",
                 {{"Host", "evil.example"}});
  ASSERT_TRUE(page);
  // ...does not choose the host of the next caller's link.
  auto [code, url] = setUpRegistration();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/register-identity?"))
      << url;
}

TEST_F(EnrolProgramTest, PagesEndpointsAndTheirMethods) {
  start();
  httplib::Client client = program_->Client();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/server/setup", 405, "Method not allowed"},
      {"GET", "/api/server/poll", 405, "Method not allowed"},
      {"POST", "/api/server/approve", 400, "Use /api/identity/register for server registration"},
      {"GET", "/register-identity?code=x", 400, "Missing required parameters"},
      {"GET", "/register-server?code=" + std::string(64, '0') + "&server=s", 404,
       "Invalid or expired registration code"},
      {"POST", "/api/identity/register", 401, "Unauthorized"},
  };
  for (const Case& c : cases) {
    httplib::Result reply = c.method == "GET" ? client.Get(c.path) : post(c.path, "{}");
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_NE(reply->body.find(c.body_part), std::string::npos) << c.path << ": " << reply->body;
  }
  httplib::Result poll = post("/api/server/poll", R"({"code":")" + std::string(64, '0') + "\"}");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->body, "{\"status\":\"not_found\"}\n");

  for (const char* path : {"/register-identity", "/register-server"}) {
    httplib::Result options = client.Options(path);
    ASSERT_TRUE(options) << path;
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->body, "");
    EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(options->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(options->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  }
  // The scripts are served as static files.
  EXPECT_EQ(client.Get("/static/register-identity.js")->status, 200);
  EXPECT_EQ(client.Get("/static/register-server.js")->status, 200);
}

// The token database holds a stated number of servers: a new one beyond it
// is refused with 503 and a reason the page shows, and the console names the
// option; registering a known server again still works.
TEST_F(EnrolProgramTest, RegistrationsBeyondTheMaximumOfServersAreRefused) {
  start({"--max-servers", "1"});
  auto register_device = [&](int device_id) {
    auto [code, url] = setUpRegistration();
    return post("/api/identity/register?token=" + registrationToken(url),
                serverBody(code, device_id));
  };
  httplib::Result first = register_device(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  httplib::Result second = register_device(1001);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(second->body,
            "{\"error\":\"Server limit reached: this service holds its maximum of 1 servers\"}\n");
  EXPECT_THAT(
      program_->Err(),
      ::testing::HasSubstr("⚠️ Server registration refused: the token database holds its "
                           "maximum of 1 servers (raise it with --max-servers)"));
  httplib::Result again = register_device(1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  json::Value file = *json::Parse(tokenFile());
  EXPECT_EQ(file["servers"].size(), 1u);
}

// With --web external and --listen 127.0.0.1:<port>, the registration link
// points where the ZELK server reached the service, not at port 9990 of an
// address the service does not listen on.
TEST_F(EnrolProgramTest, TheSetupLinkUsesThePortTheServiceListensOn) {
  start({}, "external");
  auto [code, url] = setUpRegistration();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/register-identity?"))
      << url;
  // The sign-in link follows the same rule.
  json::Value init = json::Value::object();
  init["username"] = "ada.lovelace:apple-banana-cherry.kavo";
  init["server_addr"] = "127.0.0.1:1";
  httplib::Result signin = post("/api/auth/init", json::Marshal(init));
  ASSERT_TRUE(signin);
  ASSERT_EQ(signin->status, 200) << signin->body;
  EXPECT_TRUE(json::Parse(signin->body)
                  ->value("verify_url", "")
                  .starts_with("http://127.0.0.1:" + std::to_string(port_) + "/verify/"))
      << signin->body;
}

}  // namespace
}  // namespace qor99::web
