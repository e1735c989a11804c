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
#include "common/unicode.h"
#include "database/pool.h"
#include "engine/identity.h"
#include "engine/identity_json.h"
#include "engine/mnemonic.h"
#include "engine/server_keys.h"
#include "support.h"
#include "support/eventually.h"
#include "support/postgres_cluster.h"
#include "support/raw_connection.h"
#include "support/sample_identities.h"
#include "support/zelk_peer.h"
#include "web/token.h"
#include "web_program.h"

namespace qor99::web {
namespace {

using qor99::testing::RawConnection;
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

  // A request with the deployment's access token in the header.
  static httplib::Result guarded(WebProgram& instance, const std::string& path,
                                 const std::string& body) {
    return instance.Client().Post(path, {{kTokenHeader, instance.Token()}}, body,
                                  "application/json");
  }
  // The registry's answer for `body` on `instance`: its status, and the
  // identity when found.
  static std::pair<int, json::Value> lookUp(WebProgram& instance, const std::string& body) {
    httplib::Result reply = guarded(instance, "/api/identity/get", body);
    if (!reply) return {-1, {}};
    return {reply->status, Parse(reply->body)};
  }
  // A user registered with its proof through `instance`: the identity.
  static json::Value registerUser(WebProgram& instance, int index) {
    json::Value body = json::Value::object();
    body["proof"] = TheOwner().base_proof;
    body["type"] = "user";
    body["identity_index"] = index;
    httplib::Result reply = guarded(instance, "/api/identity/register", json::Marshal(body));
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return Parse(reply->body)["identity"];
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

// A poll whose client has gone is let go at once, not at its time-out: its
// row no longer names it, no time-out is reported, and the result that comes
// later waits for the next poll.
TEST_F(SharedDatabaseProgramTest, APollWhoseClientHasGoneIsLetGoAtOnce) {
  migrate();
  instances_.push_back(start("a"));
  WebProgram& a = *instances_[0];
  const auto [code, registration_token] = setUp(a);
  ASSERT_EQ(code.size(), 64u);

  const std::string body = JSON({{"code", code}});
  RawConnection waiting(a.port());
  ASSERT_TRUE(
      waiting.Send("POST /api/server/poll HTTP/1.1\r\nHost: t\r\n"
                   "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body));
  Result<std::unique_ptr<database::Pool>> pool = database::Pool::Open({.uri = uri_});
  ASSERT_TRUE(pool.has_value());
  constexpr database::Statement kPolled{
      "test_polled", "SELECT 1 FROM registration_pending WHERE code = $1 AND poll IS NOT NULL"};
  auto polled = [&] {
    Result<database::Rows> rows = (*pool)->Run(kPolled, {database::Param(code)});
    return rows && rows->Size() == 1;
  };
  ASSERT_TRUE(Eventually(polled)) << a.Out() << a.Err();

  waiting.Close();
  // Well within the poll's 30-second time-out.
  ASSERT_TRUE(Eventually([&] { return !polled(); }, std::chrono::seconds(20)))
      << a.Out() << a.Err();
  EXPECT_THAT(a.Out(), Not(HasSubstr("Poll timeout")));

  httplib::Result registered = registerServer(a, code, registration_token);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  httplib::Result result = post(a, "/api/server/poll", body);
  ASSERT_TRUE(result);
  EXPECT_EQ(Parse(result->body)["success"], true) << result->body;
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

// The identity registry is the deployment's: a user or a server registered
// through one instance is found (and authenticated) through the other, and a
// revocation through either is seen by both, also after they restart.
TEST_F(SharedDatabaseProgramTest, IdentitiesRegisteredOnOneInstanceAreFoundAndRevokedOnTheOther) {
  migrate();
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  WebProgram& a = *instances_[0];
  WebProgram& b = *instances_[1];

  const json::Value user = registerUser(a, 7);
  ASSERT_TRUE(user.is_object());
  const std::string user_fingerprint = user.value("fingerprint", "");
  ASSERT_FALSE(user_fingerprint.empty());
  const auto [code, registration_token] = setUp(a);
  httplib::Result registered = registerServer(a, code, registration_token, 1002);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  const json::Value server = Parse(registered->body)["identity"];
  const std::string server_id = server.value("server_id", "");
  const std::string server_fingerprint = server.value("fingerprint", "");
  ASSERT_FALSE(server_id.empty());

  const std::string by_user = JSON({{"fingerprint", user_fingerprint}});
  const std::string by_server_id = JSON({{"server_id", server_id}});
  const std::string by_server_fingerprint = JSON({{"fingerprint", server_fingerprint}});
  EXPECT_EQ(lookUp(b, by_user), std::make_pair(200, user));
  EXPECT_EQ(lookUp(b, by_server_id), std::make_pair(200, server));
  EXPECT_EQ(lookUp(b, by_server_fingerprint), std::make_pair(200, server));
  httplib::Result user_auth = post(
      b, "/api/user/auth",
      JSON({{"username", user.value("user_identity", "")}, {"fingerprint", user_fingerprint}}));
  ASSERT_TRUE(user_auth);
  EXPECT_EQ(user_auth->status, 501) << user_auth->body;
  const std::string server_auth_body =
      JSON({{"server_id", server_id}, {"fingerprint", server_fingerprint}});
  httplib::Result server_auth = post(b, "/api/server/auth", server_auth_body);
  ASSERT_TRUE(server_auth);
  EXPECT_EQ(server_auth->status, 200) << server_auth->body;
  EXPECT_EQ(Parse(server_auth->body)["dilithium_public"], server["dilithium_public"]);

  // Revoked through the other instance, each once.
  for (const std::string& body : {by_user, by_server_fingerprint}) {
    httplib::Result revoked = guarded(b, "/api/identity/revoke", body);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 200) << revoked->body;
    httplib::Result again = guarded(a, "/api/identity/revoke", body);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404) << again->body;
  }
  auto revoked_everywhere = [&] {
    for (auto& instance : instances_) {
      for (const std::string& body : {by_user, by_server_id, by_server_fingerprint})
        EXPECT_EQ(lookUp(*instance, body).first, 404) << body;
      httplib::Result refused = post(*instance, "/api/server/auth", server_auth_body);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 404) << refused->body;
    }
  };
  revoked_everywhere();
  // A revocation lasts: no start brings an entry back.
  instances_.clear();
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  revoked_everywhere();
}

// A base mnemonic stored through one instance gives identities through the
// other, and the session is sealed in the database.
TEST_F(SharedDatabaseProgramTest, ABaseMnemonicStoredOnOneInstanceGivesIdentitiesOnTheOther) {
  migrate();
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  WebProgram& a = *instances_[0];
  WebProgram& b = *instances_[1];
  const std::string token = a.Token();
  ASSERT_EQ(token.size(), 64u);
  httplib::Result stored = post(a, "/api/get-base-mnemonic-with-proof?token=" + token,
                                JSON({{"proof", TheOwner().base_proof}}));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;

  for (int64_t index : {7, 1000}) {
    httplib::Result reply = post(b, "/api/identity/from-mnemonic?token=" + token,
                                 "{\"index\":" + std::to_string(index) + "}");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    json::Value identity = Parse(reply->body)["identity"];
    Result<engine::KAVOIdentity> expected =
        engine::DeriveIdentityFromMnemonic(TheOwner().BaseWords(), index, "qor99");
    ASSERT_TRUE(expected);
    json::Value expected_json = engine::ToJSON(*expected);
    identity.erase("created_at");
    expected_json.erase("created_at");
    EXPECT_EQ(identity, expected_json) << index;
  }
  // The session belongs to the query token, on every instance.
  httplib::Result by_header = guarded(b, "/api/identity/from-mnemonic", "{\"index\":1}");
  ASSERT_TRUE(by_header);
  EXPECT_EQ(by_header->status, 401);

  const std::string dump = cluster_->Dump(uri_);
  ASSERT_NE(dump.find("mnemonic_sessions"), std::string::npos);
  const std::vector<std::string_view> words = TheOwner().BaseWords();
  EXPECT_EQ(dump.find(token), std::string::npos);
  EXPECT_EQ(dump.find(std::string(words[0]) + " " + std::string(words[1])), std::string::npos);
}

// A single instance's registry and token database move into the database
// with --import-tokens: its users and servers are then found on every
// instance.
TEST_F(SharedDatabaseProgramTest, AnImportedRegistryIsFoundOnEveryInstance) {
  const int port = testing::FreePort();
  std::filesystem::create_directories(work_.path() / "single");
  json::Value user;
  std::string server_id;
  {
    WebProgram single(QOR99_PROGRAM,
                      {"--web", "internal", "--listen", "127.0.0.1:" + std::to_string(port)},
                      work_.path() / "single", port);
    ASSERT_TRUE(single.running()) << single.Err();
    user = registerUser(single, 9);
    const auto [code, registration_token] = setUp(single);
    httplib::Result registered = registerServer(single, code, registration_token, 1003);
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200) << registered->body;
    server_id = Parse(registered->body)["identity"].value("server_id", "");
  }
  migrate();
  std::string output;
  const std::string tokens = (work_.path() / "single/data/qor99/tokens.json").string();
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(
        runToEnd({"--database", uri_, "--data-key-file", key_file_, "--import-tokens", tokens},
                 &output),
        0)
        << output;
    EXPECT_THAT(output, HasSubstr("✅ Imported 1 servers and 1 tokens into the database"));
    EXPECT_THAT(output,
                HasSubstr("✅ Imported 1 users and devices of the registry into the database"));
  }
  instances_.push_back(start("a"));
  instances_.push_back(start("b"));
  for (auto& instance : instances_) {
    EXPECT_EQ(lookUp(*instance, JSON({{"fingerprint", user.value("fingerprint", "")}})),
              std::make_pair(200, user));
    EXPECT_EQ(lookUp(*instance, JSON({{"server_id", server_id}})).first, 200);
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
