// The registry, identity-file and token-database endpoints of the built
// program, seen from outside: `qor99 --web internal` in a temporary working
// directory, driven over HTTP, stopped, killed and started again.
//
// Enrolled servers are put into the database the way identity registration
// does it (TokenDatabase::RegisterServer on the program's data directory),
// here by the test process before the program starts; the program then reads
// them back at start like any other database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "registry/support.h"
#include "registry/token_database.h"
#include "store/temp_dir.h"
#include "support.h"
#include "support/eventually.h"
#include "web_program.h"

namespace qor99::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::WebProgram;

// Relative to the temporary working directory, so tests join it to work_.path(). The symlink test
// also uses it behind "../../", which leads from data/identities back up to the working directory.
constexpr const char* kTokenFile = "data/qor99/tokens.json";

// A file that cannot be opened reads as an empty string, with no error. Polling callers rely on
// this: they simply try again until the text they wait for appears.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// result compares directly with 0600 or 0700. A failed stat gives -1, which equals no real mode.
int ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A server record of realistic size (Dilithium mode 5 keys).
registry::ServerRegistration LargeServer(const std::string& id, const registry::Timestamp& now) {
  // The sample supplies the remaining fields, and the keys are then replaced by buffers of full
  // length. Their fill bytes have no meaning as keys; the tests depend on the sizes alone.
  registry::ServerRegistration record = registry::testing::SampleServer(id, now);
  record.dilithium_public = Bytes(2592, 0x11);
  record.dilithium_private = SecureBytes(4864, 0x22);
  record.ed25519_public = Bytes(32, 0x33);
  record.ed25519_private = SecureBytes(64, 0x44);
  return record;
}

// What the program would read from the file: the console lines of a load.
struct LoadedFile {
  // Console lines in the order they were printed. A load that goes well prints exactly one, so a
  // second line reveals a warning.
  std::vector<std::string> lines;
  size_t servers = 0;
  size_t tokens = 0;
};
// Opens a second database on the program's directory from within the test process. It serves both
// while the program runs and after it has been killed, and reports counts rather than contents.
LoadedFile LoadAsTheProgramDoes(const std::filesystem::path& work) {
  LoadedFile loaded;
  registry::TokenDatabaseOptions options;
  options.directory = (work / "data/qor99").string();
  // This instance is there to read, so it must not write the directory in the background while the
  // program may be using it.
  options.background_flush = false;
  // The view is copied into a string because the text behind it need not outlive the call.
  options.console = [&loaded](std::string_view line) { loaded.lines.emplace_back(line); };
  registry::TokenDatabase database(options);
  database.loadTokens();
  loaded.servers = database.Store().Servers().size();
  loaded.tokens = database.Store().Tokens().size();
  return loaded;
}

// Each test gets its own directory, and Start may be called repeatedly on it. That is how a
// restart is played out: the files stay, while process, port and access token are replaced.
class RegistryProgramTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves this helper, not the test that called it. Paths built with
  // WithToken before a call carry the previous run's token, so build them afterwards.
  void Start() {
    port_ = testing::FreePort();
    // Destroys the previous program object first. Plain assignment would construct the new one
    // while the old still existed, leaving two programs on one data directory.
    program_.reset();
    program_ =
        std::make_unique<WebProgram>(QOR99_PROGRAM,
                                     std::vector<std::string>{"--web", "internal", "--listen",
                                                              "127.0.0.1:" + std::to_string(port_)},
                                     work_.path(), port_);
    ASSERT_TRUE(program_->running()) << program_->Err();
    // The access token is taken from the running program, so it has to be fetched again after each
    // start.
    token_ = program_->Token();
    ASSERT_EQ(token_.size(), 64u) << program_->Err();
  }

  // Records `count` servers s0, s1, ... as registration does, before the start.
  void Enrol(int count, const registry::Timestamp& token_expiry) {
    // The database lives just for this function, so it is closed before the program opens the same
    // directory.
    registry::TokenDatabaseOptions options;
    options.directory = (work_.path() / "data/qor99").string();
    options.console = [](std::string_view) {};
    registry::TokenDatabase database(options);
    // Loads what is already in the directory before adding to it, in the order the program itself
    // follows.
    database.loadTokens();
    // Read once, so all records of a call share one registration time.
    registry::Timestamp now = database.Now();
    for (int i = 0; i < count; ++i) {
      registry::ServerRegistration record = LargeServer("s" + std::to_string(i), now);
      // A predictable token lets a test bootstrap server s1 with "token-1" without looking it up.
      record.bootstrap_token = "token-" + std::to_string(i);
      record.token_expires_at = token_expiry;
      // Token and expiry are passed twice, in the record and in the token entry. They are held
      // separately, and the expiry test depends on the record's copy outliving the entry.
      database.RegisterServer(record,
                              registry::BootstrapTokenInfo{record.bootstrap_token, token_expiry});
    }
  }

  // The result is empty when no response arrived, so callers assert it before they read status or
  // body.
  httplib::Result Post(const std::string& target, const std::string& body) {
    return program_->Client().Post(target, body, "application/json");
  }
  httplib::Result Get(const std::string& target) { return program_->Client().Get(target); }
  // Picks the separator by whether a query is already present: "/api/server/list" gets "?token=",
  // while "/api/identity/delete?filename=x" gets "&token=".
  std::string WithToken(const std::string& path) const {
    return path + (path.find('?') == std::string::npos ? "?token=" : "&token=") + token_;
  }

  // Declared before program_, and members are destroyed in reverse order, so the program object
  // goes before the directory it works in.
  testing::TempDirectory work_;
  int port_ = 0;
  std::unique_ptr<WebProgram> program_;
  std::string token_;
};

// Uses the registry's own lifetime constant, counted from the current time, so enrolled tokens
// stay valid for the whole of a test.
registry::Timestamp InAYear() {
  return registry::Timestamp::FromSystem(std::chrono::system_clock::now())
      .Add(registry::kBootstrapTokenLifetime);
}

// Covers both ways data reaches the disk: records enrolled before the start and a token stored
// over HTTP. The second run must know them all.
TEST_F(RegistryProgramTest, ARestartKeepsEveryServerAndToken) {
  Enrol(2, InAYear());
  Start();
  auto list = Get(WithToken("/api/server/list"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  json::Value servers = json::Value::parse(list->body);
  ASSERT_EQ(servers.size(), 2u);

  // No server called "unknown" is enrolled, yet its token is accepted. It adds a token without a
  // server, which is why the restart reports 2 servers but 3 tokens.
  auto stored = Post(WithToken("/api/server/store-token"),
                     R"({"server_id":"unknown","bootstrap_token":"kept-token"})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, "{\"success\":true}\n");
  // Bootstrap needs no access token, just the server's own bootstrap token. Success does not use
  // that up: token-0 is still among the 3 tokens counted after the restart.
  auto boot = Post("/api/server/bootstrap", R"({"server_id":"s0","bootstrap_token":"token-0"})");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, 200) << boot->body;
  auto beat = Post("/api/server/heartbeat", R"({"server_id":"s1"})");
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->status, 200);
  EXPECT_THAT(beat->body, StartsWith(R"({"expires_at":")"));
  EXPECT_EQ(program_->Stop(), 1);

  // Checked between the two runs, on what the first one left. The file holds private keys, so its
  // owner alone may read it or enter its directory.
  EXPECT_EQ(ModeOf(work_.path() / kTokenFile), 0600);
  EXPECT_EQ(ModeOf(work_.path() / "data/qor99"), 0700);
  Start();
  EXPECT_THAT(program_->Err(), HasSubstr("✅ Loaded 2 servers and 3 tokens from disk"));
  auto token = Get("/api/server/token?server_id=unknown");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  EXPECT_THAT(token->body, HasSubstr(R"("bootstrap_token":"kept-token")"));
  // s1 was not bootstrapped in the first run, so this reply shows that its private key came back
  // from disk.
  auto again = Post("/api/server/bootstrap", R"({"server_id":"s1","bootstrap_token":"token-1"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  json::Value reply = json::Value::parse(again->body);
  // Base64 turns each started group of 3 bytes into 4 characters: 4864 bytes make 1621 full groups
  // and one partial, so 1622 * 4 = 6488.
  EXPECT_EQ(reply["dilithium_private"].get<std::string>().size(), 6488u);  // 4864 bytes
}

TEST_F(RegistryProgramTest, TheSpecifiedEdgesOfTheDatabase) {
  std::filesystem::create_directories(work_.path() / "data/qor99");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts. Null maps must load as empty ones, without a warning.
  std::ofstream(work_.path() / kTokenFile) << R"({"servers":null,"bootstrap_tokens":null})";
  Start();
  EXPECT_THAT(program_->Err(), HasSubstr("✅ Loaded 0 servers and 0 tokens from disk"));

  struct Step {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // the body, or its start when it ends in "..."
  };
  // The order matters, since the steps share one running program. The token lookup for "n" fails
  // before the store step and succeeds after it. Bootstrap still answers 404 with the right token,
  // because storing a token creates no server record. The table is built after Start because
  // WithToken copies the current token.
  const Step steps[] = {
      {"GET", WithToken("/api/server/list"), "", 200, "null\n"},
      {"GET", "/api/server/list", "", 401, "{\"error\":\"Unauthorized\"}\n"},
      {"POST", "/api/server/store-token", R"({"server_id":"n","bootstrap_token":"t"})", 401,
       "{\"error\":\"Unauthorized\"}\n"},
      {"POST", "/api/server/heartbeat", "{}", 404, "{\"error\":\"Server not found\"}\n"},
      {"GET", "/api/server/token?server_id=n", "", 404, "{\"error\":\"Server not found\"}\n"},
      {"POST", WithToken("/api/server/store-token"), R"({"server_id":"n","bootstrap_token":"t"})",
       200, "{\"success\":true}\n"},
      {"GET", "/api/server/token?server_id=n", "", 200,
       R"({"bootstrap_token":"t","expires_at":...)"},
      {"POST", "/api/server/bootstrap", R"({"server_id":"n","bootstrap_token":"t"})", 404,
       "{\"error\":\"Server not found\"}\n"},
      {"GET", "/api/server/bootstrap", "", 405, "{\"error\":\"Method not allowed\"}\n"},
  };
  for (const Step& step : steps) {
    auto result = step.method == "GET" ? Get(step.target) : Post(step.target, step.body);
    ASSERT_TRUE(result) << step.target;
    EXPECT_EQ(result->status, step.status) << step.method << " " << step.target;
    // Cuts the three dots and compares the rest as a prefix, for replies that go on with a
    // changing expiry time.
    if (step.reply.ends_with("...")) {
      EXPECT_THAT(result->body, StartsWith(step.reply.substr(0, step.reply.size() - 3)));
    } else {
      EXPECT_EQ(result->body, step.reply) << step.method << " " << step.target;
    }
  }
  // Read without waiting, so the audit lines must be in the file by the time the requests have
  // been answered.
  std::string audit = ReadText(work_.path() / "log/qor99/audit.log");
  EXPECT_THAT(audit, HasSubstr("API: POST /api/server/store-token from 127.0.0.1 - Status: 401"));
  EXPECT_THAT(audit, HasSubstr("TOKEN_STORED: Bootstrap token stored server=n, expires="));
  EXPECT_THAT(audit, HasSubstr("BOOTSTRAP_ERROR: Server not found server=n - ERROR"));
}

TEST_F(RegistryProgramTest, AnExpiredTokenIsExpiredOnceAndTheZeroTimeRoundTrips) {
  // A record and a token whose expiry is the zero time: long past.
  Enrol(1, registry::Timestamp());
  // Checked before the start, which proves that the zero time comes from enrolment and was not
  // written by the program.
  ASSERT_THAT(ReadText(work_.path() / kTokenFile),
              HasSubstr(R"("token_expires_at": "0001-01-01T00:00:00Z")"));
  Start();
  // Sent twice on purpose. The first attempt finds the token expired and removes it; the second
  // finds no token, so the refusal changes from "Token expired" to "Invalid token".
  const std::string body = R"({"server_id":"s0","bootstrap_token":"token-0"})";
  auto first = Post("/api/server/bootstrap", body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(first->body, "{\"error\":\"Token expired\"}\n");
  auto second = Post("/api/server/bootstrap", body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 401);
  EXPECT_EQ(second->body, "{\"error\":\"Invalid token\"}\n");
  // The lookup still shows token-0, because the server record keeps its own copy after the token
  // entry is gone.
  auto held = Get("/api/server/token?server_id=s0");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(held->body,
            R"({"bootstrap_token":"token-0","expires_at":"0001-01-01T00:00:00Z","server_id":"s0"})"
            "\n");
  // The removal was saved (by the background flush, which a bootstrap only
  // asks for), and the zero time written back unchanged.
  std::string file;
  test_support::Eventually([&] {
    // Assigned to the outer variable so that the expectations after the wait judge the last
    // content read. If the wait runs out, they fail and print that content.
    file = ReadText(work_.path() / kTokenFile);
    return file.find(R"("bootstrap_tokens": {})") != std::string::npos;
  });
  EXPECT_THAT(file, HasSubstr(R"("token_expires_at": "0001-01-01T00:00:00Z")"));
  EXPECT_THAT(file, HasSubstr(R"("bootstrap_tokens": {})"));
}

TEST_F(RegistryProgramTest, ADamagedDatabaseIsMovedAsideNotOverwritten) {
  std::filesystem::create_directories(work_.path() / "data/qor99");
  // JSON cut off in the middle of a record, as an interrupted write could leave it.
  const std::string damaged = R"({"servers":{"s1":{"server_id":)";
  std::ofstream(work_.path() / kTokenFile) << damaged;
  Start();
  EXPECT_THAT(program_->Err(), HasSubstr("Warning: Failed to parse tokens: "));
  // This store makes the program write a new tokens.json, the moment at which the damaged content
  // would be lost if it had not been moved.
  auto stored =
      Post(WithToken("/api/server/store-token"), R"({"server_id":"n","bootstrap_token":"t"})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);

  std::vector<std::filesystem::path> aside;
  // The end of the name varies, so the moved file is found by its fixed beginning.
  for (const auto& entry : std::filesystem::directory_iterator(work_.path() / "data/qor99")) {
    if (entry.path().filename().string().starts_with("tokens.json.unreadable-"))
      aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  // The content must be unchanged to the byte, so that it can still be repaired by hand, and the
  // warning must name the file.
  EXPECT_EQ(ReadText(aside[0]), damaged);
  EXPECT_THAT(program_->Err(), HasSubstr(aside[0].filename().string()));
  // There is no waiting here, unlike after a bootstrap: a stored token has to be on disk when its
  // reply arrives.
  LoadedFile loaded = LoadAsTheProgramDoes(work_.path());
  EXPECT_EQ(loaded.tokens, 1u);
}

TEST_F(RegistryProgramTest, AKilledServiceAlwaysLeavesADatabaseThatLoads) {
  constexpr int kServers = 100;
  // Each record carries 7552 bytes of keys, so 100 of them make the file more than 750 KB. That
  // gives a write some length for a kill to land in.
  Enrol(kServers, InAYear());
  // All rounds use the same directory, so each one starts from whatever the previous kill left
  // behind.
  for (int round = 0; round < 6; ++round) {
    Start();
    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0;
    // Token and port are copied for the thread, which then never reads fixture members. The two
    // atomics are shared by reference and must live until the join.
    std::string token = token_;
    int port = port_;
    std::thread client([&stop, &answered, token, port, round] {
      httplib::Client http("127.0.0.1", port);
      // The timeouts limit how long a request can hang once the program is dead, and with it how
      // long the join can take.
      http.set_connection_timeout(std::chrono::seconds(2));
      http.set_read_timeout(std::chrono::seconds(5));
      for (int i = 0; !stop; ++i) {
        // 7 and 100 share no factor, so 100 requests in a row touch all ids; round 2 begins with
        // s2, s9, s16. No new id ever appears, so stores replace tokens and the count stays at
        // 100.
        std::string id = "s" + std::to_string((i * 7 + round) % kServers);
        httplib::Result result =
            i % 2 == 0 ? http.Post("/api/server/store-token?token=" + token,
                                   R"({"server_id":")" + id + R"(","bootstrap_token":"r)" +
                                       std::to_string(round) + "-" + std::to_string(i) + "\"}",
                                   "application/json")
                       : http.Post("/api/server/heartbeat", R"({"server_id":")" + id + "\"}",
                                   "application/json");
        // Requests that fail after the kill do not count, so the number stands for traffic the
        // program really answered.
        if (result && result->status == 200) ++answered;
      }
    });
    // Kill it at a different point of the traffic each round.
    const int wanted = 5 + round * 9;
    // An EXPECT, so that after a timeout the program is still killed and the client thread still
    // joined.
    EXPECT_TRUE(test_support::Eventually([&] { return answered >= wanted; }))
        << "round " << round << ": " << answered.load() << " answered";
    // SIGKILL cannot be caught, so no shutdown code gets to save anything.
    ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
    EXPECT_EQ(program_->Wait(), 128 + SIGKILL);
    // Set after the program has died, so that the kill arrives while the client is still sending.
    stop = true;
    client.join();

    LoadedFile loaded = LoadAsTheProgramDoes(work_.path());
    // One line means a load without warnings. It is asserted because the next check indexes the
    // first line.
    ASSERT_EQ(loaded.lines.size(), 1u) << "round " << round;
    EXPECT_THAT(loaded.lines[0], StartsWith("✅ Loaded 100 servers and 100 tokens"))
        << "round " << round;
    EXPECT_EQ(ModeOf(work_.path() / kTokenFile), 0600);
  }
}

TEST_F(RegistryProgramTest, IdentityFilesThroughTheService) {
  Start();
  // Loading must return this text unchanged plus a newline, so the order of its members matters.
  const std::string identity =
      R"({"type":"user","index":3,"fingerprint":"a-b-c-d","version":1,"first_name":"Ada",)"
      R"("last_name":"Lovelace","user_identity":"Ada.Lovelace:a-b.kavo","created_at":1})";
  // The name joins type, user_identity and index. The dots and the colon of
  // "Ada.Lovelace:a-b.kavo" become underscores while the hyphen stays, and index 3 follows.
  const std::string name = "user_Ada_Lovelace_a-b_kavo_3.enc.json";
  auto empty = Get(WithToken("/api/identity/list"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{\"identities\":null}\n");

  auto saved = Post(WithToken("/api/identity/save"),
                    R"({"identity":)" + identity + R"(,"passphrase":"open sesame"})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(saved->body, R"({"success":true,"filename":")" + name + "\"}\n");
  EXPECT_EQ(ModeOf(work_.path() / "data/identities" / name), 0600);

  // A link planted in the directory is neither listed nor followed.
  std::filesystem::create_symlink("../../" + std::string(kTokenFile),
                                  work_.path() / "data/identities/planted.enc.json");

  // The saved file must be the sole entry, although the planted link has the right ending.
  auto listed = Get(WithToken("/api/identity/list"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"identities":[")" + name + "\"]}\n");

  auto loaded = Post(WithToken("/api/identity/load"),
                     R"({"filename":")" + name + R"(","passphrase":"open sesame"})");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, 200);
  EXPECT_EQ(loaded->body, identity + "\n");
  auto wrong = Post(WithToken("/api/identity/load"),
                    R"({"filename":")" + name + R"(","passphrase":"close sesame"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 500);
  EXPECT_THAT(wrong->body, HasSubstr("decryption failed (wrong passphrase?)"));
  // The link is refused when asked for by name too, so leaving it out of the list is not its only
  // barrier.
  auto planted =
      Post(WithToken("/api/identity/load"), R"({"filename":"planted.enc.json","passphrase":"x"})");
  ASSERT_TRUE(planted);
  EXPECT_EQ(planted->status, 500);

  // One name climbs out of the directory and the other goes down into a subdirectory. Load and
  // delete must both refuse them as bad requests, before any question of whether such a file
  // exists.
  for (const std::string& bad : {std::string("../x"), std::string("a/b")}) {
    auto load =
        Post(WithToken("/api/identity/load"), R"({"filename":")" + bad + R"(","passphrase":"p"})");
    ASSERT_TRUE(load);
    EXPECT_EQ(load->status, 400) << bad;
    EXPECT_THAT(load->body, HasSubstr("invalid filename")) << bad;
    // Encoded because the name travels in the query here and contains slashes; the program checks
    // the decoded value.
    auto del = program_->Client().Delete(
        WithToken("/api/identity/delete?filename=" + httplib::detail::encode_query_param(bad)));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 400) << bad;
  }

  auto deleted = program_->Client().Delete(WithToken("/api/identity/delete?filename=" + name));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  // Deleting again must answer 404, which also shows that the first delete really removed the
  // file.
  auto gone = program_->Client().Delete(WithToken("/api/identity/delete?filename=" + name));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "{\"error\":\"Identity not found\"}\n");
  // The passphrase never reaches the logs.
  EXPECT_THAT(program_->Err(), Not(HasSubstr("sesame")));
  // The right and the wrong passphrase share this word, so one search covers both.
  EXPECT_THAT(ReadText(work_.path() / "log/qor99/audit.log"), Not(HasSubstr("sesame")));
}

// Anyone may register servers through registration tokens: a record that
// has waited more than a day for its first bootstrap is removed when the
// service starts (and while it runs), with an audit line. Its time is set in
// the file: registered 25 hours ago.
TEST_F(RegistryProgramTest, AnAbandonedRegistrationIsRemovedAfterItsDay) {
  {
    // The inner block closes this database before the program opens the same directory.
    registry::TokenDatabaseOptions options;
    options.directory = (work_.path() / "data/qor99").string();
    options.console = [](std::string_view) {};
    registry::TokenDatabase database(options);
    const registry::Timestamp now = database.Now();
    auto add = [&](const std::string& id, std::chrono::hours age, bool awaiting) {
      registry::ServerRegistration record = LargeServer(id, now.Add(-age));
      record.awaiting_bootstrap = awaiting;
      // Built before the record is moved from, since it copies the record's token. The expiry lies
      // 99 hours ahead, so an expired token cannot be the reason for a removal.
      registry::BootstrapTokenInfo token{record.bootstrap_token, now.Add(std::chrono::hours(99))};
      ASSERT_EQ(database.RegisterServer(std::move(record), token),
                registry::TokenDatabase::RegisterStatus::kSaved);
    };
    // The three records separate the two conditions: 25 hours and waiting is removed, 1 hour and
    // waiting stays, 25 hours and not waiting stays.
    add("abandoned", std::chrono::hours(25), true);
    add("recent", std::chrono::hours(1), true);
    add("operators", std::chrono::hours(25), false);
  }
  Start();
  std::string audit;
  // The removal does not have to be finished when Start returns, so the audit log is polled.
  ASSERT_TRUE(test_support::Eventually([&] {
    audit = ReadText(work_.path() / "log/qor99/audit.log");
    return audit.find("SERVER_REGISTRATION_ABANDONED") != std::string::npos;
  }));
  EXPECT_THAT(audit, HasSubstr("SERVER_REGISTRATION_ABANDONED: Server registration abandoned "
                               "server=abandoned - registered="));
  EXPECT_THAT(audit, Not(HasSubstr("server=recent")));
  EXPECT_THAT(audit, Not(HasSubstr("server=operators")));
  auto gone = Get("/api/server/token?server_id=abandoned");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "{\"error\":\"Server not found\"}\n");
  EXPECT_EQ(Get("/api/server/token?server_id=recent")->status, 200);
  EXPECT_EQ(Get("/api/server/token?server_id=operators")->status, 200);
  // The removal reaches the file.
  ASSERT_TRUE(test_support::Eventually([&] {
    return ReadText(work_.path() / kTokenFile).find("\"abandoned\"") == std::string::npos;
  }));
}

// An identity file cannot ask for hours of work: 2^32 - 1 PBKDF2 iterations
// are refused at once.
TEST_F(RegistryProgramTest, AnIdentityFileAskingForHoursOfWorkIsRefusedAtOnce) {
  Start();
  std::filesystem::create_directories(work_.path() / "data/identities");
  const std::filesystem::path path = work_.path() / "data/identities/heavy.enc.json";
  std::ofstream(path) << R"({"version":1,"encrypted_data":"AAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
                      << R"("salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAA",)"
                      << R"("created_at":"2026-03-01T09:15:02Z","kdf":"pbkdf2",)"
                      << R"("iterations":4294967295})";
  // Gives the file the mode that saved identities have, so that the iteration count is what gets
  // it refused.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto loaded = Post(WithToken("/api/identity/load"),
                     R"({"filename":"heavy.enc.json","passphrase":"anything"})");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, 500);
  // The message names both the count asked for and the limit of ten million, which shows that the
  // parameters were read and rejected, not a wrong passphrase.
  EXPECT_EQ(loaded->body,
            "{\"error\":\"unsupported KDF parameters: pbkdf2 with 4294967295 iterations (at most "
            "10000000)\"}\n");
}

}  // namespace
}  // namespace qor99::web
