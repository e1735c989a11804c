// Several instances of the built program sharing one PostgreSQL database
// (tests/support/postgres_cluster.h): each request goes to a randomly chosen
// instance, and the sign-ins behave as they do in one instance; an instance
// killed or the database restarted loses nothing that was acknowledged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <random>

#include "common/encoding.h"
#include "common/json.h"
#include "database/pool.h"
#include "engine/server_keys.h"
#include "support.h"
#include "support/eventually.h"
#include "support/postgres_cluster.h"
#include "support/sample_identities.h"
#include "support/zelk_peer.h"
#include "web_program.h"

namespace qor99::web {
namespace {

using qor99::testing::SimulatedZelkServer;
using test_support::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDirectory;
using testing::WebProgram;

const std::string kPageProof(64, 'a');
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

const test_support::MnemonicOwner& TheOwner() {
  static const test_support::MnemonicOwner owner =
      test_support::SampleOwner("correct horse battery", "staple", 7);
  return owner;
}

std::string JSON(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value value = json::Value::object();
  for (const auto& [key, text] : members) value[key] = text;
  return json::Marshal(value);
}

json::Value Parse(const std::string& body) { return json::Value::parse(body, nullptr, false); }

class SharedDatabaseProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cluster_ = test_support::SharedPostgresCluster(why);
    if (cluster_ == nullptr) GTEST_SKIP() << why;
    uri_ = cluster_->NewDatabase();
    key_file_ = (work_.path() / "data-key").string();
    std::ofstream(key_file_) << kKey << "\n";
    ::chmod(key_file_.c_str(), 0600);
  }

  // Runs the program to its end with `args`; its exit status.
  int runToEnd(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::filesystem::create_directories(work_.path() / "once");
    WebProgram program(QOR99_PROGRAM, args, work_.path() / "once", testing::FreePort(), false);
    const int status = program.Wait(std::chrono::seconds(60));
    if (output != nullptr) *output = program.Out() + program.Err();
    return status;
  }

  std::unique_ptr<WebProgram> start(const std::string& name) {
    const int port = testing::FreePort();
    std::filesystem::create_directories(work_.path() / name);
    auto program = std::make_unique<WebProgram>(
        QOR99_PROGRAM,
        std::vector<std::string>{"--web", "internal", "--listen",
                                 "127.0.0.1:" + std::to_string(port), "--database", uri_,
                                 "--data-key-file", key_file_, "--token-file",
                                 (work_.path() / "access-token").string()},
        work_.path() / name, port);
    EXPECT_TRUE(program->running()) << program->Out() << program->Err();
    return program;
  }

  // One of the running instances, chosen at random.
  WebProgram& any() {
    std::vector<WebProgram*> running;
    for (auto& instance : instances_) {
      if (instance && instance->running()) running.push_back(instance.get());
    }
    return *running[std::uniform_int_distribution<size_t>(0, running.size() - 1)(random_)];
  }

  static httplib::Result post(WebProgram& instance, const std::string& path,
                              const std::string& body) {
    return instance.Client().Post(path, body, "application/json");
  }
  std::string init(WebProgram& instance, const SimulatedZelkServer& peer) {
    httplib::Result reply = post(instance, "/api/auth/init",
                                 JSON({{"username", TheOwner().username},
                                       {"server_addr", peer.address()},
                                       {"server_id", "zelk-7"}}));
    EXPECT_TRUE(reply);
    if (!reply) return "";
    EXPECT_EQ(reply->status, 200) << reply->body;
    return Parse(reply->body).value("code", "");
  }
  static httplib::Result approve(WebProgram& instance, const std::string& code) {
    return post(instance, "/api/auth/approve",
                JSON({{"code", code},
                      {"proof", kPageProof},
                      {"username", TheOwner().username},
                      {"fingerprint", "0123456789abcdef"},
                      {"base_proof", TheOwner().base_proof}}));
  }
  static std::string status(WebProgram& instance, const std::string& code) {
    httplib::Result reply = instance.Client().Get("/api/auth/status?code=" + code);
    return reply ? Parse(reply->body).value("status", "") : "";
  }

  // A registration set up on `instance`: its code and registration token.
  static std::pair<std::string, std::string> setUp(WebProgram& instance) {
    httplib::Result setup = post(instance, "/api/server/setup", "{}");
    EXPECT_TRUE(setup);
    if (!setup) return {};
    EXPECT_EQ(setup->status, 200) << setup->body;
    const json::Value body = Parse(setup->body);
    const std::string url = body.value("register_url", "");
    const size_t token = url.find("&token=");
    if (token == std::string::npos) return {};
    return {body.value("code", ""), url.substr(token + 7)};
  }
  // The registration as the page sends it, with the registration token.
  static httplib::Result registerServer(WebProgram& instance, const std::string& code,
                                        const std::string& registration_token,
                                        int device_id = 1000) {
    json::Value body = json::Value::object();
    body["code"] = code;
    body["proof"] = kPageProof;
    body["type"] = "server";
    body["device_id"] = device_id;
    body["server_id"] = "pending";
    return post(instance, "/api/identity/register?token=" + registration_token,
                json::Marshal(body));
  }

  void migrate() {
    std::string output;
    ASSERT_EQ(runToEnd({"--database", uri_, "--migrate"}, &output), 0) << output;
  }

  test_support::PostgresCluster* cluster_ = nullptr;
  TempDirectory work_;
  std::string uri_;
  std::string key_file_;
  std::vector<std::unique_ptr<WebProgram>> instances_;
  std::mt19937 random_{std::random_device{}()};
};

TEST_F(SharedDatabaseProgramTest, AStartIsRefusedUntilTheDatabaseIsReady) {
  const std::string open_key = (work_.path() / "open-key").string();
  std::ofstream(open_key) << kKey << "\n";
  ::chmod(open_key.c_str(), 0644);
  const std::string unreachable = "postgresql://qor99:hunter2secret@/none?host=/nonexistent-qor99";
  struct Case {
    std::vector<std::string> extra;
    bool migrated;
    std::string message;
  } cases[] = {
      {{"--database", uri_, "--data-key-file", key_file_},
       false,
       "❌ database has no schema: run qor99 --database URL --migrate"},
      {{"--database", uri_}, true, "❌ --database needs --data-key-file FILE"},
      {{"--database", uri_, "--data-key-file", open_key},
       true,
       "is open to group or others (mode 0644); make it private: chmod 600"},
      {{"--database", unreachable, "--data-key-file", key_file_},
       true,
       "❌ cannot connect to the database: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.migrated) migrate();
    std::vector<std::string> args = {"--web", "internal", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string output;
    EXPECT_EQ(runToEnd(args, &output), 1) << output;
    EXPECT_THAT(output, HasSubstr(c.message));
    EXPECT_THAT(output, Not(HasSubstr("hunter2secret")));
  }
}

TEST_F(SharedDatabaseProgramTest, TwoInstancesSignInWithRequestsSpreadOverBoth) {
  migrate();
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::k204);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string code = init(any(), peer);
    ASSERT_EQ(code.size(), 64u);
    EXPECT_EQ(status(any(), code), "pending");
    // Both instances approve at once: one callback, one approval.
    auto first = std::async(std::launch::async, [&] { return approve(*instances_[0], code); });
    auto second = std::async(std::launch::async, [&] { return approve(*instances_[1], code); });
    httplib::Result a = first.get();
    httplib::Result b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((a->status == 200) + (b->status == 200), 1) << a->body << b->body;
    EXPECT_EQ((a->status == 409) + (b->status == 409), 1) << a->body << b->body;
    ASSERT_EQ(peer.WaitForRequests(static_cast<size_t>(round) + 1).size(),
              static_cast<size_t>(round) + 1);
    // The result waits for the poller, on whichever instance it asks.
    httplib::Result result = any().Client().Get("/api/auth/result?code=" + code);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, R"({"status":"approved","success":true,"username":")" +
                                TheOwner().username + "\"}\n");
    EXPECT_EQ(status(any(), code), "expired");
  }
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(SharedDatabaseProgramTest, NothingAcknowledgedIsLostToAKilledInstanceOrADatabaseRestart) {
  migrate();
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  WebProgram& a = *instances_[0];
  WebProgram& b = *instances_[1];
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::k200);
  const std::string code = init(a, peer);
  ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !a.running(); }));
  EXPECT_EQ(status(b, code), "pending");

  ASSERT_TRUE(cluster_->Stop());
  httplib::Result health = b.Client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "{\"status\":\"degraded\",\"database\":\"unreachable\"}\n");
  for (const std::string& path : {"/api/auth/status?code=" + code}) {
    httplib::Result refused = b.Client().Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "{\"error\":\"Service unavailable, try again later\"}\n");
  }
  httplib::Result init_refused =
      post(b, "/api/auth/init",
           JSON({{"username", TheOwner().username}, {"server_addr", peer.address()}}));
  ASSERT_TRUE(init_refused);
  EXPECT_EQ(init_refused->status, 503);

  ASSERT_TRUE(cluster_->Start());
  EXPECT_TRUE(Eventually([&] {
    httplib::Result back = b.Client().Get("/health");
    return back && back->status == 200;
  }));
  EXPECT_EQ(status(b, code), "pending");
  httplib::Result approved = approve(b, code);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200) << approved->body;
  EXPECT_EQ(peer.WaitForRequests(1).size(), 1u);
}

// A server enrols with its setup on one instance, its poll waiting on the
// other and its registration completed on the first: the poll hears of it.
TEST_F(SharedDatabaseProgramTest, ARegistrationCompletedOnOneInstanceWakesThePollOnTheOther) {
  migrate();
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  WebProgram& a = *instances_[0];
  WebProgram& b = *instances_[1];
  const auto [code, registration_token] = setUp(a);
  ASSERT_EQ(code.size(), 64u);
  ASSERT_EQ(registration_token.size(), 64u);

  std::future<httplib::Result> poll = std::async(std::launch::async, [&b, code] {
    httplib::Client client = b.Client();
    client.set_read_timeout(std::chrono::seconds(90));
    return client.Post("/api/server/poll", JSON({{"code", code}}), "application/json");
  });
  // The poll waits on the other instance once the registration's row names it.
  Result<std::unique_ptr<database::Pool>> pool = database::Pool::Open({.uri = uri_});
  ASSERT_TRUE(pool.has_value());
  constexpr database::Statement kPolled{
      "test_polled", "SELECT 1 FROM registration_pending WHERE code = $1 AND poll IS NOT NULL"};
  ASSERT_TRUE(Eventually([&] {
    Result<database::Rows> rows = (*pool)->Run(kPolled, {database::Param(code)});
    return rows && rows->Size() == 1;
  })) << b.Out()
      << b.Err();
  httplib::Result registered = registerServer(a, code, registration_token);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  const json::Value identity = Parse(registered->body);
  ASSERT_TRUE(identity.is_object()) << registered->body;
  const std::string server_id = identity["identity"].value("server_id", "");
  ASSERT_FALSE(server_id.empty());

  // The poll waiting on the other instance gets the public result, once.
  httplib::Result result = poll.get();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  const json::Value public_result = Parse(result->body);
  ASSERT_TRUE(public_result.is_object()) << result->body << b.Out() << b.Err();
  EXPECT_EQ(public_result["success"], true);
  EXPECT_EQ(public_result["server_id"], server_id);
  EXPECT_TRUE(public_result["pepper"].is_null());
  httplib::Result again = post(any(), "/api/server/poll", JSON({{"code", code}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"status\":\"not_found\"}\n");
  // The registration token was used up, on every instance.
  for (WebProgram* instance : {&a, &b}) {
    httplib::Result twice = registerServer(*instance, code, registration_token);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 401) << twice->body;
  }
}

// After a full enrolment over two instances: the bootstrap token is handed
// out once however the requests race, and a dump of the database holds none
// of the server's secrets in the clear.
TEST_F(SharedDatabaseProgramTest, ATokenIsHandedOutOnceAndADumpHoldsNoSecret) {
  migrate();
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  const auto [code, registration_token] = setUp(any());
  ASSERT_EQ(registration_token.size(), 64u);
  httplib::Result registered = registerServer(any(), code, registration_token, 1001);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  const std::string server_id = Parse(registered->body)["identity"].value("server_id", "");
  ASSERT_FALSE(server_id.empty());
  httplib::Result polled = post(any(), "/api/server/poll", JSON({{"code", code}}));
  ASSERT_TRUE(polled);
  EXPECT_EQ(Parse(polled->body).value("server_id", ""), server_id) << polled->body;

  // Both instances are asked for the token at once, three times each (within
  // what one client may have waiting on an instance's workers).
  std::vector<std::future<httplib::Result>> asked;
  for (size_t i = 0; i < 6; ++i) {
    WebProgram& instance = *instances_[i % 2];
    asked.push_back(std::async(std::launch::async, [&instance, &server_id] {
      return instance.Client().Get("/api/server/token?server_id=" + server_id);
    }));
  }
  std::string bootstrap_token;
  int delivered = 0;
  for (auto& reply : asked) {
    httplib::Result token = reply.get();
    ASSERT_TRUE(token);
    if (token->status == 200) {
      ++delivered;
      bootstrap_token = Parse(token->body).value("bootstrap_token", "");
    } else {
      EXPECT_EQ(token->status, 404);
      EXPECT_EQ(token->body, "{\"error\":\"Token already delivered\"}\n");
    }
  }
  EXPECT_EQ(delivered, 1);
  ASSERT_EQ(bootstrap_token.size(), 64u);

  Result<engine::ServerSetupResult> keys =
      engine::deriveServerKeysFromProof(*HexDecode(kPageProof), server_id, 1001);
  ASSERT_TRUE(keys) << keys.error().Message();
  const std::string dump = cluster_->Dump(uri_);
  ASSERT_NE(dump.find(server_id), std::string::npos) << dump.substr(0, 400);
  const std::string secrets[] = {
      bootstrap_token,
      std::string(keys->master_mnemonic.View()),
      HexEncode(keys->pepper),
      Base64Encode(keys->pepper),
      HexEncode(keys->ed25519_private),
      Base64Encode(keys->ed25519_private),
      HexEncode(keys->dilithium_private).substr(0, 64),
      Base64Encode(keys->dilithium_private).substr(0, 64),
      registration_token,
  };
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace qor99::web
