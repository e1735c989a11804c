// Server enrolment and identity registration without HTTP: the pending
// registrations with their result queues and caps, setup, the long poll,
// the registration token, proof and master-secret registration, and the
// registration pages, with the timer queue on a clock the tests move.
#include "enrol/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "common/timer_queue.h"
#include "crypto/crypto.h"
#include "engine/server_keys.h"
#include "enrol/registration_page.h"
#include "enrol/registration_store.h"
#include "registry/identity_registry.h"
#include "registry/token_database.h"
#include "wordlists/wordlists.h"

namespace qor99::enrol {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBase = "http://qor.example:9990";
constexpr const char* kClient = "192.0.2.7";
constexpr const char* kRemote = "192.0.2.7:41000";
// A proof as the browser would send it (any 32 bytes will do).
const std::string kProof(64, 'a');
const std::string kOtherProof(64, 'b');

std::string hex64() { return std::string(64, '0'); }

bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a poll was answered, once it was.
class PollAnswer {
 public:
  std::function<void(EnrolReply)> Sink() {
    return [this](EnrolReply reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
      changed_.notify_all();
    };
  }
  // The first answer, waiting for it up to a generous deadline.
  std::optional<EnrolReply> Wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 60s, [this] { return !replies_.empty(); })) return std::nullopt;
    return replies_.front();
  }
  bool Answered() const {
    std::lock_guard lock(mutex_);
    return !replies_.empty();
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EnrolReply> replies_;
};

std::string statusOf(const EnrolReply& reply) {
  if (!reply.json.is_object() || !reply.json.contains("status")) return "";
  return reply.json["status"].get<std::string>();
}

class EnrolTest : public ::testing::Test {
 protected:
  EnrolTest() {
    wordlists::Initialize();
    directory_ =
        std::filesystem::temp_directory_path() /
        ("enrol_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_.fetch_add(1)));
    std::filesystem::create_directories(directory_);
    tokens_ = std::make_unique<registry::TokenDatabase>(makeDatabaseOptions(directory_ / "db"));
    flow_ = makeFlow(EnrolmentFlow::Options{});
  }
  ~EnrolTest() override {
    flow_.reset();
    timers_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  registry::TokenDatabaseOptions makeDatabaseOptions(const std::filesystem::path& path) {
    registry::TokenDatabaseOptions options;
    options.directory = path.string();
    options.background_flush = false;
    options.console = [](std::string_view) {};
    return options;
  }

  std::unique_ptr<EnrolmentFlow> makeFlow(EnrolmentFlow::Options options) {
    options.now = [this] { return clock_.Now() + skew_.load(); };
    options.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      console_.emplace_back(line);
    };
    return std::make_unique<EnrolmentFlow>(
        timers_, registry_, *tokens_,
        [this](const signin::AuditEvent& event) {
          std::lock_guard lock(mutex_);
          expiry_audit_.push_back(event);
        },
        std::move(options));
  }

  // Setup with an empty request; the reply's code and registration token.
  std::pair<std::string, std::string> setUpRegistration(const char* client = kClient) {
    EnrolReply reply = flow_->Setup("{}", kBase, client);
    EXPECT_EQ(reply.status, 200) << json::Marshal(reply.json);
    std::string url = reply.json.value("register_url", "");
    std::string token = url.substr(url.find("&token=") + 7);
    return {reply.json.value("code", ""), token};
  }

  EnrolReply registerServer(std::string_view code, const std::string& proof = kProof,
                            int64_t device_id = 1000) {
    json::Value body = json::Value::object();
    body["code"] = std::string(code);
    body["proof"] = proof;
    body["type"] = "server";
    body["device_id"] = device_id;
    body["server_id"] = "pending";
    std::string text = json::Marshal(body);
    return flow_->Register(RegisterRequest{text, kRemote, true, ""});
  }

  // A poll from `client`; `gone` says whether its client has gone away.
  void poll(const std::string& body, PollAnswer& answer, std::string_view client = kClient,
            std::function<bool()> gone = {}) {
    flow_->Poll(PollRequest{body, client, std::move(gone)}, answer.Sink());
  }

  EnrolReply registerWith(const json::Value& body, bool access_token, std::string_view token) {
    std::string text = json::Marshal(body);
    return flow_->Register(RegisterRequest{text, kRemote, access_token, token});
  }

  bool consoleHas(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : console_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path directory_;
  ManualClock clock_;
  std::atomic<TimerQueue::Clock::duration> skew_{TimerQueue::Clock::duration::zero()};
  TimerQueue timers_{clock_};
  registry::IdentityRegistry registry_;
  std::unique_ptr<registry::TokenDatabase> tokens_;
  std::unique_ptr<EnrolmentFlow> flow_;
  std::mutex mutex_;
  std::vector<std::string> console_;
  std::vector<signin::AuditEvent> expiry_audit_;
};

// --- Setup ---------------------------------------------------------------------------------

TEST_F(EnrolTest, SetupHandsOutARegistrationTokenOfItsOwnNeverTheAccessToken) {
  EnrolReply reply = flow_->Setup(R"({"server_id":"ignored","address":"zelk:22"})", kBase, kClient);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["success"], true);
  EXPECT_EQ(reply.json["expires_in"], 86400);
  const std::string code = reply.json["code"];
  ASSERT_EQ(code.size(), 64u);
  EXPECT_TRUE(isLowerHex(code));
  const std::string url = reply.json["register_url"];
  const std::string prefix =
      std::string(kBase) + "/register-identity?code=" + code + "&type=server&id=pending&token=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(isLowerHex(token));
  EXPECT_NE(token, code);
  // The audited link leaves the token out.
  ASSERT_EQ(reply.audit.size(), 1u);
  EXPECT_EQ(reply.audit[0].event, "SERVER_SETUP_INIT");
  EXPECT_EQ(reply.audit[0].message,
            "Server setup initiated code=" + code + ", url=" + prefix.substr(0, prefix.size() - 7));
  EXPECT_EQ(reply.audit[0].details, "INFO");
  EXPECT_EQ(reply.audit[0].message.find(token), std::string::npos);
}

TEST_F(EnrolTest, SetupRefusesMalformedAndOverlongRequests) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "Invalid request"},
      {R"({"address":5})", "Invalid request"},
      {R"({"address":")" + std::string(257, 'a') + "\"}", "address must be at most 256 bytes"},
      {R"({"server_id":")" + std::string(257, 'a') + "\"}", "server_id must be at most 256 bytes"},
  };
  for (const Case& c : cases) {
    EnrolReply reply = flow_->Setup(c.body, kBase, kClient);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.json["error"], c.error) << c.body;
    ASSERT_EQ(reply.audit.size(), 1u);
    EXPECT_EQ(reply.audit[0].event, "SERVER_SETUP_ERROR");
  }
  EXPECT_EQ(flow_->Store().Size(), 0u);
}

TEST_F(EnrolTest, LiveRegistrationsAreCappedUntilTheirExpiryTaskHasRun) {
  EnrolmentFlow::Options options;
  options.max_total = 3;
  options.max_per_client = 2;
  flow_ = makeFlow(options);
  EXPECT_EQ(flow_->Setup("{}", kBase, "10.0.0.1").status, 200);
  EXPECT_EQ(flow_->Setup("{}", kBase, "10.0.0.1").status, 200);
  EnrolReply share = flow_->Setup("{}", kBase, "10.0.0.1");
  EXPECT_EQ(share.status, 503);
  EXPECT_EQ(share.json["error"], "Too many pending registrations");
  EXPECT_EQ(flow_->Setup("{}", kBase, "10.0.0.2").status, 200);
  EXPECT_EQ(flow_->Setup("{}", kBase, "10.0.0.3").status, 503);

  ASSERT_TRUE(clock_.Advance(24h + 1s));
  EXPECT_EQ(flow_->Store().Size(), 0u);
  EXPECT_EQ(flow_->Store().Slots(), 0u);
  EXPECT_EQ(flow_->Setup("{}", kBase, "10.0.0.3").status, 200);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(expiry_audit_.size(), 3u);
  EXPECT_EQ(expiry_audit_[0].event, "SERVER_SETUP_EXPIRED");
  EXPECT_EQ(expiry_audit_[0].details, "INFO");
}

// --- Poll ----------------------------------------------------------------------------------

TEST_F(EnrolTest, PollRefusesMalformedRequestsAndAnswersUnknownCodes) {
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"nope", 400, "Invalid request", ""},
      {"{}", 400, "Code required", ""},
      {R"({"code":")" + std::string(300, 'c') + "\"}", 400, "code must be at most 256 bytes", ""},
      {R"({"code":")" + hex64() + "\"}", 200, "", "not_found"},
  };
  for (const Case& c : cases) {
    PollAnswer answer;
    poll(c.body, answer);
    std::optional<EnrolReply> reply = answer.Wait();
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(reply->json["error"], c.error);
    }
    if (!c.state.empty()) {
      EXPECT_EQ(statusOf(*reply), c.state);
    }
  }
}

TEST_F(EnrolTest, AWaitingPollReceivesThePublicResultOfARegistration) {
  auto [code, token] = setUpRegistration();
  PollAnswer answer;
  poll(R"({"code":")" + code + "\"}", answer);
  EXPECT_FALSE(answer.Answered());
  EXPECT_EQ(flow_->Store().Waiting(), 1u);

  EnrolReply registered = registerServer(code);
  ASSERT_EQ(registered.status, 200) << json::Marshal(registered.json);
  std::optional<EnrolReply> reply = answer.Wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const json::Value& result = reply->json;
  const std::string server_id = registered.json["identity"]["server_id"];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["server_id"], server_id);
  EXPECT_EQ(result["fingerprint"], registered.json["fingerprint"]);
  EXPECT_TRUE(result["dilithium_public"].is_string());
  EXPECT_TRUE(result["ed25519_public"].is_string());
  // Nothing private travels to the poller.
  EXPECT_TRUE(result["dilithium_private"].is_null());
  EXPECT_TRUE(result["ed25519_private"].is_null());
  EXPECT_TRUE(result["pepper"].is_null());
  EXPECT_EQ(result["master_mnemonic"], "");
  EXPECT_EQ(flow_->Store().Size(), 0u);
  EXPECT_TRUE(consoleHas("✅ Result sent to channel for code " + code));

  // The lasting record keeps the private material; a bootstrap token exists.
  std::optional<registry::ServerRegistration> record = tokens_->Store().Server(server_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->dilithium_private.size(), 4864u);
  EXPECT_EQ(record->ed25519_private.size(), 64u);
  EXPECT_EQ(record->pepper.size(), 32u);
  EXPECT_EQ(record->bootstrap_token.size(), 64u);
  EXPECT_TRUE(tokens_->Store().Token(server_id));
  EXPECT_TRUE(registry_.ByServerID(server_id));
  EXPECT_TRUE(std::filesystem::exists(tokens_->Path()));

  // The Ed25519 key pair of the record signs and verifies.
  const Bytes message = {'h', 'i'};
  Result<Bytes> signature = crypto::Ed25519Sign(
      ByteView(record->ed25519_private.data(), record->ed25519_private.size()), message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::Ed25519Verify(record->ed25519_public, message, *signature));
}

TEST_F(EnrolTest, AResultRegisteredBeforeAnyPollIsDeliveredByTheNextPoll) {
  auto [code, token] = setUpRegistration();
  EnrolReply registered = registerServer(code);
  ASSERT_EQ(registered.status, 200);
  EXPECT_TRUE(consoleHas("result kept for the next poll"));
  ASSERT_EQ(registered.audit.back().event, "SERVER_APPROVE_SUCCESS");

  PollAnswer answer;
  poll(R"({"code":")" + code + "\"}", answer);
  ASSERT_TRUE(answer.Answered());
  std::optional<EnrolReply> reply = answer.Wait();
  EXPECT_EQ(reply->json["server_id"], registered.json["identity"]["server_id"]);

  // The record has gone with its result.
  PollAnswer again;
  poll(R"({"code":")" + code + "\"}", again);
  EXPECT_EQ(statusOf(*again.Wait()), "not_found");
}

TEST_F(EnrolTest, OfTwoConcurrentPollsTheSecondGetsTheResultAndTheFirstTimesOut) {
  auto [code, token] = setUpRegistration();
  PollAnswer first;
  PollAnswer second;
  poll(R"({"code":")" + code + "\"}", first);
  ASSERT_TRUE(clock_.Advance(10s));
  poll(R"({"code":")" + code + "\"}", second);
  EXPECT_EQ(flow_->Store().Waiting(), 2u);

  ASSERT_TRUE(clock_.Advance(20s));  // the first poll's time-out
  std::optional<EnrolReply> timed_out = first.Wait();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(statusOf(*timed_out), "pending");
  EXPECT_FALSE(second.Answered());

  ASSERT_EQ(registerServer(code).status, 200);
  std::optional<EnrolReply> result = second.Wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->json["success"], true);
  EXPECT_EQ(first.Count(), 1u);
  EXPECT_EQ(flow_->Store().Waiting(), 0u);
}

TEST_F(EnrolTest, APollTimesOutPendingAndARegistrationAfterwardsWaitsForTheNextPoll) {
  auto [code, token] = setUpRegistration();
  PollAnswer first;
  poll(R"({"code":")" + code + "\"}", first);
  ASSERT_TRUE(clock_.Advance(30s));
  EXPECT_EQ(statusOf(*first.Wait()), "pending");
  EXPECT_TRUE(consoleHas("⏱️ Poll timeout for code " + code));
  EXPECT_EQ(flow_->Store().Size(), 1u);

  ASSERT_EQ(registerServer(code).status, 200);
  PollAnswer second;
  poll(R"({"code":")" + code + "\"}", second);
  ASSERT_TRUE(second.Answered());
  EXPECT_EQ(second.Wait()->json["success"], true);
}

TEST_F(EnrolTest, ExpiryClosesAWaitingPollAndNothingBringsTheRecordBack) {
  EnrolmentFlow::Options options;
  options.unopened_lifetime = 48h;  // only the registration's lifetime ends it here
  flow_ = makeFlow(options);
  auto [code, token] = setUpRegistration();
  ASSERT_TRUE(clock_.Advance(24h - 10s));
  PollAnswer answer;
  poll(R"({"code":")" + code + "\"}", answer);
  ASSERT_TRUE(clock_.Advance(10s));
  std::optional<EnrolReply> reply = answer.Wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->json.is_null());
  ASSERT_TRUE(clock_.Advance(30s));  // the poll's own time-out finds nothing to do
  EXPECT_EQ(answer.Count(), 1u);
  EXPECT_EQ(flow_->Store().Size(), 0u);
  PollAnswer later;
  poll(R"({"code":")" + code + "\"}", later);
  EXPECT_EQ(statusOf(*later.Wait()), "not_found");
}

TEST_F(EnrolTest, APollOrPageFindingTheRecordExpiredTakesItOut) {
  // The expiry task has not run yet (a busy queue): the flow sees the time itself.
  auto [code, token] = setUpRegistration();
  auto [second_code, second_token] = setUpRegistration();
  skew_ = 24h + 1s;
  PollAnswer answer;
  poll(R"({"code":")" + code + "\"}", answer);
  EXPECT_EQ(statusOf(*answer.Wait()), "expired");
  EXPECT_FALSE(flow_->Store().Find(code));
  // Nor does its token admit a registration any more.
  json::Value body = json::Value::object();
  body["code"] = second_code;
  body["proof"] = kProof;
  body["type"] = "server";
  body["device_id"] = 1000;
  EXPECT_EQ(registerWith(body, false, second_token).status, 401);
  // The slots stay taken until the expiry tasks run.
  EXPECT_EQ(flow_->Store().Slots(), 2u);
  ASSERT_TRUE(clock_.Advance(24h));
  EXPECT_EQ(flow_->Store().Slots(), 0u);
}

TEST_F(EnrolTest, WaitingPollsAreCapped) {
  EnrolmentFlow::Options options;
  options.max_waiting_polls = 1;
  flow_ = makeFlow(options);
  auto [code, token] = setUpRegistration();
  PollAnswer first;
  PollAnswer second;
  poll(R"({"code":")" + code + "\"}", first);
  poll(R"({"code":")" + code + "\"}", second);
  std::optional<EnrolReply> busy = second.Wait();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->json["error"], "Too many waiting polls");
  EXPECT_FALSE(first.Answered());
}

// One client holds a small share of the waiting polls, so others still get
// theirs; a poll whose client has gone gives its place to that client's next.
TEST_F(EnrolTest, EachClientHoldsASmallShareOfTheWaitingPolls) {
  EnrolmentFlow::Options options;
  options.max_waiting_polls_per_client = 2;
  flow_ = makeFlow(options);
  auto [code, token] = setUpRegistration();
  const std::string body = R"({"code":")" + code + "\"}";
  constexpr const char* kGreedy = "192.0.2.1";
  constexpr const char* kOther = "192.0.2.2";
  std::atomic<bool> first_gone{false};
  PollAnswer first;
  PollAnswer second;
  PollAnswer beyond;
  PollAnswer other;
  poll(body, first, kGreedy, [&first_gone] { return first_gone.load(); });
  poll(body, second, kGreedy, [] { return false; });
  poll(body, beyond, kGreedy);
  std::optional<EnrolReply> refused = beyond.Wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->json["error"], "Too many waiting polls");
  poll(body, other, kOther);
  EXPECT_FALSE(other.Answered());
  EXPECT_FALSE(first.Answered());
  EXPECT_FALSE(second.Answered());
  EXPECT_EQ(flow_->Store().Waiting(kGreedy), 2u);
  EXPECT_EQ(flow_->Store().Waiting(kOther), 1u);

  // The first poll's client goes away: the next poll takes its place.
  first_gone = true;
  PollAnswer again;
  poll(body, again, kGreedy);
  std::optional<EnrolReply> dropped = first.Wait();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(statusOf(*dropped), "pending");
  EXPECT_FALSE(again.Answered());
  EXPECT_FALSE(second.Answered());
  EXPECT_EQ(flow_->Store().Waiting(kGreedy), 2u);
  EXPECT_FALSE(consoleHas("Poll timeout"));

  // The time-outs answer the rest "pending" and free every place.
  ASSERT_TRUE(clock_.Advance(EnrolmentFlow::kPollTimeout));
  for (PollAnswer* waiting : {&second, &other, &again}) {
    std::optional<EnrolReply> reply = waiting->Wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(statusOf(*reply), "pending");
  }
  EXPECT_EQ(flow_->Store().Waiting(), 0u);
  EXPECT_EQ(first.Count(), 1u);
}

TEST_F(EnrolTest, AResultIsNeverHandedToAPollWhoseClientHasGone) {
  auto [code, token] = setUpRegistration();
  const std::string body = R"({"code":")" + code + "\"}";
  std::atomic<bool> gone{false};
  PollAnswer abandoned;
  poll(body, abandoned, kClient, [&gone] { return gone.load(); });
  gone = true;
  EnrolReply registered = registerServer(code);
  ASSERT_EQ(registered.status, 200);
  std::optional<EnrolReply> dropped = abandoned.Wait();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(statusOf(*dropped), "pending");
  EXPECT_TRUE(consoleHas("result kept for the next poll"));

  PollAnswer next;
  poll(body, next, kClient);
  std::optional<EnrolReply> reply = next.Wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json["server_id"], registered.json["identity"]["server_id"]);
}

// A poll told that its client has gone gives its place back at once (here,
// the only place there is), long before its time-out; the registration's
// result then waits for the next poll.
TEST_F(EnrolTest, APollWhoseClientHasGoneGivesItsPlaceBackWhenTold) {
  EnrolmentFlow::Options options;
  options.max_waiting_polls = 1;
  flow_ = makeFlow(options);
  auto [code, token] = setUpRegistration();
  const std::string body = R"({"code":")" + code + "\"}";
  std::vector<std::function<void()>> told;
  auto keep = [&told](std::function<void()> callback) { told.push_back(std::move(callback)); };
  PollAnswer abandoned;
  flow_->Poll(
      PollRequest{
          .body = body, .client_address = kClient, .client_gone = {}, .on_client_gone = keep},
      abandoned.Sink());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(abandoned.Answered());
  PollAnswer refused;
  poll(body, refused, "192.0.2.9");
  EXPECT_EQ(refused.Wait()->status, 503);

  told[0]();
  std::optional<EnrolReply> dropped = abandoned.Wait();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(statusOf(*dropped), "pending");
  EXPECT_EQ(flow_->Store().Waiting(), 0u);
  EXPECT_FALSE(consoleHas("Poll timeout"));
  EnrolReply registered = registerServer(code);
  ASSERT_EQ(registered.status, 200);

  PollAnswer next;
  flow_->Poll(
      PollRequest{
          .body = body, .client_address = "192.0.2.9", .client_gone = {}, .on_client_gone = keep},
      next.Sink());
  std::optional<EnrolReply> reply = next.Wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json["server_id"], registered.json["identity"]["server_id"]);
  // A poll answered at once keeps no callback; a late call, and the time-out
  // of the abandoned poll, change nothing.
  EXPECT_EQ(told.size(), 1u);
  told[0]();
  ASSERT_TRUE(clock_.Advance(EnrolmentFlow::kPollTimeout));
  EXPECT_EQ(abandoned.Count(), 1u);
  EXPECT_EQ(next.Count(), 1u);
}

// Polls, results, time-outs and removals racing on a few codes from several
// threads: every waiter is answered exactly once, and a result is answered to
// at most one poll.
TEST(PendingRegistrationStoreTest, EveryPollIsAnsweredOnceUnderConcurrency) {
  MemoryPendingRegistrationStore store(100, 100, 10000, 10000);
  const auto now = PendingServerRegistration::Clock::now();
  const std::vector<std::string> codes = {"a", "b", "c", "d"};
  for (const std::string& code : codes) {
    PendingServerRegistration entry;
    entry.code = code;
    entry.client_address = "c";
    entry.expires_at = now + 1h;
    ASSERT_EQ(store.Insert(entry), PendingRegistrationStore::InsertStatus::kInserted);
  }
  constexpr int kThreads = 4;
  constexpr uint64_t kPollsPerThread = 500;
  std::vector<std::atomic<int>> answers(kThreads * kPollsPerThread + 1);
  std::atomic<int> results{0};
  std::atomic<int> waiting_polls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPollsPerThread; ++i) {
        const uint64_t id = 1 + t * kPollsPerThread + i;
        const std::string& code = codes[(id * 7) % codes.size()];
        // Three clients; every fifth poll's client has gone.
        Poller poller{.client_address = "client " + std::to_string(id % 3),
                      .waiter =
                          [&answers, &results, id](PollDelivery delivery) {
                            answers[id].fetch_add(1);
                            if (delivery.kind == PollDelivery::Kind::kResult) results.fetch_add(1);
                          },
                      .gone = [id] { return id % 5 == 0; }};
        auto status = store.Wait(code, id, std::move(poller), now);
        if (status == PendingRegistrationStore::WaitStatus::kWaiting) {
          waiting_polls.fetch_add(1);
        } else if (status != PendingRegistrationStore::WaitStatus::kDelivered) {
          answers[id].fetch_add(1);  // answered by the caller
        }
        if (i % 3 == 0) store.Deliver(code, std::make_shared<engine::ServerSetupResult>());
        if (i % 2 == 0) store.TimeOut(code, id);
        if (i % 97 == 0) store.Remove(code);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The time-outs of every poll still waiting.
  for (uint64_t id = 1; id < answers.size(); ++id) {
    store.TimeOut(codes[(id * 7) % codes.size()], id);
  }
  for (uint64_t id = 1; id < answers.size(); ++id) EXPECT_EQ(answers[id].load(), 1) << id;
  EXPECT_EQ(store.Waiting(), 0u);
  for (int client = 0; client < 3; ++client)
    EXPECT_EQ(store.Waiting("client " + std::to_string(client)), 0u);
  EXPECT_GT(results.load(), 0);
}

// --- Registration ----------------------------------------------------------------------------

TEST_F(EnrolTest, TheRegistrationTokenOpensOnlyItsOwnServerRegistrationOnce) {
  auto [code, token] = setUpRegistration();
  auto [other_code, other_token] = setUpRegistration();
  auto body = [&](std::string_view for_code, std::string_view type) {
    json::Value value = json::Value::object();
    value["code"] = std::string(for_code);
    value["proof"] = kProof;
    value["type"] = std::string(type);
    value["device_id"] = 1000;
    value["identity_index"] = 1;
    return value;
  };
  json::Value secret_body = json::Value::object();
  secret_body["code"] = code;
  secret_body["master_secret"] = "correct horse battery";
  secret_body["type"] = "server";
  secret_body["server_id"] = "s1";
  secret_body["device_id"] = 1000;

  // Not for another code, not for a user, not for the master-secret path,
  // not without any token.
  for (const json::Value& refused : {body(other_code, "server"), body(code, "user"), secret_body}) {
    EnrolReply reply = registerWith(refused, false, token);
    EXPECT_EQ(reply.status, 401) << json::Marshal(refused);
    EXPECT_EQ(reply.json["error"], "Unauthorized");
    ASSERT_EQ(reply.audit.size(), 1u);
    EXPECT_EQ(reply.audit[0].event, "IDENTITY_REGISTER");
    EXPECT_EQ(reply.audit[0].message, "Unauthorized attempt");
    EXPECT_EQ(reply.audit[0].details, kRemote);
  }
  EXPECT_EQ(registerWith(body(code, "server"), false, "").status, 401);
  EXPECT_EQ(registerWith(body(code, "server"), false, other_token).status, 401);

  // A failed registration gives the token back...
  json::Value bad = body(code, "server");
  bad["device_id"] = 999;
  EXPECT_EQ(registerWith(bad, false, token).status, 400);
  // ...and one that succeeds uses it up.
  EnrolReply ok = registerWith(body(code, "server"), false, token);
  EXPECT_EQ(ok.status, 200) << json::Marshal(ok.json);
  EXPECT_EQ(registerWith(body(code, "server"), false, token).status, 401);
  // No audit event or console line carries the token.
  for (const signin::AuditEvent& event : ok.audit) {
    EXPECT_EQ(event.message.find(token), std::string::npos);
    EXPECT_EQ(event.details.find(token), std::string::npos);
  }
  EXPECT_FALSE(consoleHas(token));
}

TEST_F(EnrolTest, TypeRangeAndProofChecks) {
  struct Case {
    std::string name;
    json::Value body;
    int status;
    std::string error;
  };
  auto make = [](std::string type, int64_t index, int64_t device, std::string proof) {
    json::Value value = json::Value::object();
    value["proof"] = std::move(proof);
    value["type"] = std::move(type);
    if (index != 0) value["identity_index"] = index;
    if (device != 0) value["device_id"] = device;
    return value;
  };
  const std::vector<Case> cases = {
      {"device 999", make("server", 0, 999, kProof), 400,
       "Device ID must be between 1000 and 9999999"},
      {"device 10000000", make("server", 0, 10000000, kProof), 400,
       "Device ID must be between 1000 and 9999999"},
      {"user without index", make("user", 0, 0, kProof), 400,
       "User index must be between 1 and 999"},
      {"user 1000", make("user", 1000, 0, kProof), 400, "User index must be between 1 and 999"},
      {"capital Server", make("Server", 1, 1000, kProof), 400, "Type must be 'user' or 'server'"},
      {"no proof or secret", make("user", 1, 0, ""), 400,
       "Either proof or master_secret is required"},
      {"overlong type", make(std::string(300, 's'), 1, 0, kProof), 400,
       "type must be at most 256 bytes"},
  };
  for (const Case& c : cases) {
    EnrolReply reply = registerWith(c.body, true, "");
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.json["error"], c.error) << c.name;
  }
  EXPECT_EQ(registerWith(json::Value(), true, "").status, 400);
}

TEST_F(EnrolTest, AShortProofIsRefusedWithItsLengthAudited) {
  json::Value body = json::Value::object();
  body["proof"] = std::string(62, 'a');
  body["type"] = "user";
  body["identity_index"] = 1;
  EnrolReply reply = registerWith(body, true, "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json["error"], "Invalid proof format - must be 32 bytes hex encoded");
  ASSERT_EQ(reply.audit.size(), 1u);
  EXPECT_EQ(reply.audit[0].event, "IDENTITY_REGISTER_ERROR");
  EXPECT_EQ(reply.audit[0].message, "Invalid proof format");
  EXPECT_EQ(reply.audit[0].details, "len=62, error=<nil>");
}

TEST_F(EnrolTest, AProofRegistrationWithAnUnknownCodeStillRecordsTheServer) {
  EnrolReply reply = registerServer(hex64(), kOtherProof, 9999999);
  ASSERT_EQ(reply.status, 200) << json::Marshal(reply.json);
  const std::string server_id = reply.json["identity"]["server_id"];
  EXPECT_EQ(server_id, engine::deriveServerIDFromProof(*HexDecode(kOtherProof), 9999999));
  EXPECT_TRUE(tokens_->Store().Server(server_id));
  ASSERT_GE(reply.audit.size(), 2u);
  EXPECT_EQ(reply.audit[0].event, "SERVER_REGISTERED");
  EXPECT_EQ(reply.audit.back().event, "SERVER_APPROVE_WARNING");
  EXPECT_EQ(reply.audit.back().details, "server=" + server_id + ", code=" + hex64());
}

// A server registered through a registration token (which anyone can get
// from setup) must bootstrap within a day; one the operator registered with
// the access token need not. The record says which.
TEST_F(EnrolTest, ServersRegisteredThroughARegistrationTokenAwaitTheirBootstrap) {
  auto [code, token] = setUpRegistration();
  json::Value body = json::Value::object();
  body["code"] = code;
  body["proof"] = kProof;
  body["type"] = "server";
  body["device_id"] = 1000;
  EnrolReply open = registerWith(body, false, token);
  ASSERT_EQ(open.status, 200) << json::Marshal(open.json);
  const std::string open_id = open.json["identity"]["server_id"];
  EXPECT_TRUE(tokens_->Store().Server(open_id)->awaiting_bootstrap);

  EnrolReply operators = registerServer(hex64(), kOtherProof, 2000);
  ASSERT_EQ(operators.status, 200) << json::Marshal(operators.json);
  const std::string operators_id = operators.json["identity"]["server_id"];
  EXPECT_FALSE(tokens_->Store().Server(operators_id)->awaiting_bootstrap);
  // The record keeps what the registry needs to rebuild the server's entry.
  EXPECT_EQ(tokens_->Store().Server(operators_id)->device_id, 2000);
  EXPECT_EQ(registry::ServerIdentity(*tokens_->Store().Server(operators_id)),
            *registry_.ByServerID(operators_id));
}

// Beyond the token database's maximum a new server is refused with 503 and
// changes nothing; the console names the option that raises it.
TEST_F(EnrolTest, ANewServerBeyondTheMaximumIsRefused) {
  tokens_->SetMaxServers(1);
  ASSERT_EQ(registerServer(hex64(), kProof, 1000).status, 200);
  EnrolReply full = registerServer(hex64(), kOtherProof, 1000);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.json, json::Value({{"error",
                                     "Server limit reached: this service holds its maximum of 1 "
                                     "servers"}}));
  ASSERT_EQ(full.audit.size(), 1u);
  EXPECT_EQ(full.audit[0].event, "SERVER_REGISTER_ERROR");
  EXPECT_EQ(full.audit[0].message, "Server limit reached");
  const std::string refused_id = engine::deriveServerIDFromProof(*HexDecode(kOtherProof), 1000);
  EXPECT_EQ(full.audit[0].details, "server=" + refused_id + ", max=1");
  EXPECT_FALSE(tokens_->Store().HasServer(refused_id));
  EXPECT_FALSE(registry_.ByServerID(refused_id));
  EXPECT_TRUE(
      consoleHas("⚠️ Server registration refused: the token database holds its maximum "
                 "of 1 servers (raise it with --max-servers)"));
  // The same server again is a replacement, not a new one.
  EXPECT_EQ(registerServer(hex64(), kProof, 1000).status, 200);
}

TEST_F(EnrolTest, AUserRegisteredByProofHasNamesFromTheProof) {
  json::Value body = json::Value::object();
  body["proof"] = kProof;
  body["type"] = "user";
  body["identity_index"] = 7;
  body["version"] = 0;
  EnrolReply reply = registerWith(body, true, "");
  ASSERT_EQ(reply.status, 200);
  const json::Value& identity = reply.json["identity"];
  EXPECT_EQ(identity["type"], "user");
  EXPECT_EQ(identity["index"], 7);
  EXPECT_EQ(identity["version"], 1);
  const std::string user = identity["user_identity"];
  EXPECT_TRUE(user.ends_with(".kavo"));
  EXPECT_EQ(reply.json["fingerprint"], identity["fingerprint"]);
  EXPECT_TRUE(registry_.ByFingerprint(reply.json["fingerprint"].get<std::string>()));
  ASSERT_EQ(reply.audit.size(), 1u);
  EXPECT_EQ(reply.audit[0].event, "USER_REGISTERED");
  EXPECT_EQ(reply.audit[0].message, "User registered via proof: " + user);
}

TEST_F(EnrolTest, AServerRegisteredWithTheMasterSecretNeedsAServerID) {
  json::Value body = json::Value::object();
  body["master_secret"] = "correct horse battery";
  body["type"] = "server";
  body["device_id"] = 1000;
  EnrolReply reply = registerWith(body, true, "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json["error"], "server_id is required for server registration");

  body["master_secret"] = "12345678";
  reply = registerWith(body, true, "");
  EXPECT_EQ(reply.status, 400);
  ASSERT_EQ(reply.audit.size(), 1u);
  EXPECT_EQ(reply.audit[0].message, "Invalid master secret");
}

TEST_F(EnrolTest, AFailedSaveStillAnswers200AndIsAudited) {
  // The database directory's place is taken by a file: saving cannot work.
  const std::filesystem::path blocked = directory_ / "blocked";
  std::ofstream(blocked) << "x";
  tokens_ = std::make_unique<registry::TokenDatabase>(makeDatabaseOptions(blocked / "db"));
  flow_ = makeFlow(EnrolmentFlow::Options{});
  EnrolReply reply = registerServer(hex64());
  ASSERT_EQ(reply.status, 200);
  bool audited = false;
  for (const signin::AuditEvent& event : reply.audit)
    audited |= event.message == "Failed to save token database after registration";
  EXPECT_TRUE(audited);
  EXPECT_TRUE(tokens_->Store().Server(reply.json["identity"]["server_id"].get<std::string>()));
}

// --- Registration pages ----------------------------------------------------------------------

struct PageArgs {
  RegisterPageRequest::Route route = RegisterPageRequest::Route::kIdentity;
  std::string_view method = "GET";
  std::string_view code = "";
  std::string_view type = "";
  std::string_view id = "";
  std::string_view server = "";
};

class EnrolPageTest : public EnrolTest {
 protected:
  EnrolPageTest() {
    Result<RegisterTemplate> parsed =
        RegisterTemplate::Parse("<p>{{Code}}|{{Type}}|{{Identifier}}|{{ExpiresIn}}</p>");
    page_template_ = std::move(*parsed);
    templates_ = &page_template_;
  }
  EnrolReply page(const PageArgs& args) {
    RegisterPageRequest request;
    request.route = args.route;
    request.method = args.method;
    request.code = args.code;
    request.type = args.type;
    request.id = args.id;
    request.server = args.server;
    request.base_url = kBase;
    return flow_->Page(request, templates_);
  }

  RegisterTemplate page_template_;
  Result<const RegisterTemplate*> templates_ = nullptr;
};

TEST_F(EnrolPageTest, OptionsAnswersTheCORSHeadersWithoutABody) {
  for (auto route : {RegisterPageRequest::Route::kServer, RegisterPageRequest::Route::kIdentity}) {
    EnrolReply reply = page({.route = route, .method = "OPTIONS"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.kind, EnrolReply::Kind::kEmpty);
    EXPECT_TRUE(reply.cors);
  }
}

TEST_F(EnrolPageTest, ServerAndIdentityPagesRenderForALiveCode) {
  auto [code, token] = setUpRegistration();
  ASSERT_TRUE(clock_.Advance(100s));
  EnrolReply server = page({.route = RegisterPageRequest::Route::kServer,
                            .method = "GET",
                            .code = code,
                            .server = "zelk-1"});
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(server.text, "<p>" + code + "|server|zelk-1|86300</p>");
  EnrolReply identity = page({.route = RegisterPageRequest::Route::kIdentity,
                              .method = "POST",
                              .code = code,
                              .type = "server",
                              .id = "<pending>"});
  EXPECT_EQ(identity.status, 200);
  EXPECT_EQ(identity.text, "<p>" + code + "|server|&lt;pending&gt;|86300</p>");
  EXPECT_TRUE(identity.cors);

  // The setup link's placeholder is shown as what it stands for.
  EnrolReply from_setup = page({.route = RegisterPageRequest::Route::kIdentity,
                                .method = "GET",
                                .code = code,
                                .type = "server",
                                .id = "pending"});
  EXPECT_EQ(from_setup.text, "<p>" + code + "|server|assigned when you register|86300</p>");
}

TEST_F(EnrolPageTest, ARegistrationNobodyOpensGivesItsPlaceBackAfterTenMinutes) {
  EnrolmentFlow::Options options;
  options.max_per_client = 2;
  flow_ = makeFlow(options);
  auto [opened, opened_token] = setUpRegistration();
  auto [ignored, ignored_token] = setUpRegistration();
  EXPECT_EQ(flow_->Setup("{}", kBase, kClient).status, 503);  // the client's share is taken
  EXPECT_EQ(page({.route = RegisterPageRequest::Route::kServer,
                  .method = "GET",
                  .code = opened,
                  .server = "zelk-1"})
                .status,
            200);
  ASSERT_TRUE(clock_.Advance(10min + 1s));
  EXPECT_TRUE(flow_->Store().Find(opened));
  EXPECT_FALSE(flow_->Store().Find(ignored));
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(expiry_audit_.size(), 1u);
    EXPECT_EQ(expiry_audit_[0].event, "SERVER_SETUP_EXPIRED");
    EXPECT_EQ(expiry_audit_[0].message,
              "Server setup expired code=" + ignored + " (page never opened)");
  }
  EXPECT_EQ(flow_->Setup("{}", kBase, kClient).status, 200);  // its place came back
}

TEST_F(EnrolPageTest, MissingUnknownExpiredAndMismatchedCodes) {
  signin::PendingAuth sign_in;
  sign_in.code = std::string(64, 'e');
  sign_in.username = "ada.lovelace:word-word.kavo";
  sign_in.expires_at = clock_.Now() + 300s;
  std::vector<std::string> looked_up;
  std::vector<std::string> taken;
  flow_->SetSignIns({.find = [&](std::string_view code) -> std::optional<signin::PendingAuth> {
                       looked_up.emplace_back(code);
                       if (code == sign_in.code) return sign_in;
                       return std::nullopt;
                     },
                     .take = [&](std::string_view code) { taken.emplace_back(code); }});
  auto [code, token] = setUpRegistration();
  using Route = RegisterPageRequest::Route;

  EnrolReply missing = page({.route = Route::kIdentity, .method = "GET", .code = code});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.text.find("Missing required parameters"), std::string::npos);

  EnrolReply unknown =
      page({.route = Route::kServer, .method = "GET", .code = hex64(), .server = "s"});
  EXPECT_EQ(unknown.status, 404);
  ASSERT_EQ(unknown.audit.size(), 1u);
  EXPECT_EQ(unknown.audit[0].event, "SERVER_REGISTER_PAGE");
  EXPECT_EQ(unknown.audit[0].details, "code=" + hex64() + ", server=s");

  // "Server" is not "server": the code is looked for among the sign-ins.
  EnrolReply capital =
      page({.route = Route::kIdentity, .method = "GET", .code = code, .type = "Server", .id = "x"});
  EXPECT_EQ(capital.status, 404);
  ASSERT_EQ(looked_up.size(), 1u);
  EXPECT_EQ(looked_up[0], code);
  EXPECT_EQ(capital.audit[0].details, "code=" + code + ", type=Server, id=x");

  EnrolReply mismatch = page({.route = Route::kIdentity,
                              .method = "GET",
                              .code = sign_in.code,
                              .type = "user",
                              .id = "u"});
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(mismatch.audit[0].details, "expected=" + sign_in.username + ", got=u");

  EnrolReply user = page({.route = Route::kIdentity,
                          .method = "GET",
                          .code = sign_in.code,
                          .type = "user",
                          .id = sign_in.username});
  EXPECT_EQ(user.status, 200);
  EXPECT_NE(user.text.find("|user|"), std::string::npos);

  ASSERT_TRUE(clock_.Advance(301s));
  EnrolReply expired_sign_in = page({.route = Route::kIdentity,
                                     .method = "GET",
                                     .code = sign_in.code,
                                     .type = "user",
                                     .id = sign_in.username});
  EXPECT_EQ(expired_sign_in.status, 410);
  EXPECT_EQ(taken, std::vector<std::string>{sign_in.code});
}

TEST_F(EnrolPageTest, ATemplateFailureIsAuditedAndAnswersPlainText) {
  Result<const RegisterTemplate*> failed = Fail("failed to load register-identity.html: gone");
  RegisterPageRequest request;
  request.route = RegisterPageRequest::Route::kServer;
  request.method = "GET";
  EnrolReply reply = flow_->Page(request, failed);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.kind, EnrolReply::Kind::kText);
  ASSERT_EQ(reply.audit.size(), 1u);
  EXPECT_EQ(reply.audit[0].event, "SERVER_REGISTER_ERROR");
  EXPECT_EQ(reply.audit[0].message, "Failed to load templates");
}

TEST(RegisterTemplateTest, RefusesUnescapedValues) {
  EXPECT_FALSE(RegisterTemplate::Parse("<p>{{{Code}}}</p>"));
  EXPECT_FALSE(RegisterTemplate::Parse("<p>{{&Code}}</p>"));
  EXPECT_TRUE(RegisterTemplate::Parse("<p>{{Code}}</p>"));
}

}  // namespace
}  // namespace qor99::enrol
