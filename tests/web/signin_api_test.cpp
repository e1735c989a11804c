// The sign-in endpoints on their own router, with a manual clock for the
// expiry and a short callback limit against a simulated ZELK server that
// never answers.
#include "web/signin_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/timer_queue.h"
#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "frontend/frontend.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "support.h"
#include "support/sample_identities.h"
#include "support/zelk_peer.h"
#include "wordlists/wordlists.h"

namespace qor99::web {
namespace {

using namespace std::chrono_literals;
using qor99::testing::SimulatedZelkServer;
using ::testing::Contains;
using ::testing::Field;
using ::testing::IsEmpty;

// The owner's base proof and user identity 1 (mnemonic path).
const test_support::MnemonicOwner& TheOwner() {
  // The function-local static runs SampleOwner on the first call and hands out the same object
  // afterwards, so the tests in this process share one username and one base proof.
  static const test_support::MnemonicOwner owner =
      test_support::SampleOwner("tide pool gravel", "", 1);
  return owner;
}

// Keeps the reply of a request whose handler answered later.
class WaitingChannel : public http::ReplyChannel {
 public:
  // The first reply wins: a second Send returns without touching the stored one. The reply is
  // stored under the mutex that Wait checks it with, so a waiter cannot miss it between its check
  // and its sleep.
  void Send(Response response) override {
    std::lock_guard lock(mutex_);
    if (reply_) return;
    reply_.emplace(std::move(response));
    sent_.notify_all();
  }
  bool ClientGone() const override { return false; }
  // Blocks until Send has stored a reply or the limit runs out, which gives nullopt. The predicate
  // covers a reply that came before the wait as well as spurious wakeups.
  std::optional<Response> Wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!sent_.wait_for(lock, limit, [this] { return reply_.has_value(); })) return std::nullopt;
    // The reply is moved out but the optional stays engaged, so a channel serves one Wait and
    // would still drop a later Send.
    return std::move(*reply_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable sent_;
  std::optional<Response> reply_;
};

// Holds a SignInAPI with the clock, timers, workers and router it runs on. A test calls Make
// first, because the routes that Init and Call need are registered there.
class SignInAPITest : public ::testing::Test {
 protected:
  // The timer queue is built on the manual clock, so timers_ has to be declared after clock_.
  SignInAPITest() : timers_(clock_) {}

  // With `one_worker`, the approvals run on a pool of one thread, as they do
  // on the service's pool.
  void Make(std::chrono::milliseconds callback_limit, bool one_worker = false) {
    SignInAPI::Options options;
    // The flow reads the same manual clock as the timer queue, so one Advance moves the flow's
    // time and the due timers together.
    options.flow.now = [this] { return clock_.Now(); };
    options.callback_limit = callback_limit;
    api_ = std::make_unique<SignInAPI>(
        embedded::FrontendFiles(), false, "", timers_,
        SignInAPI::Service{.audit =
                               [this](const signin::AuditEvent& event) {
                                 // Approvals can run on pool threads or async threads while the
                                 // test reads the events, so both sides take the mutex.
                                 std::lock_guard lock(mutex_);
                                 audit_.push_back(event);
                               },
                           .has_valid_token = [](const HTTPRequest&) { return false; },
                           .base_url = [] { return std::string("http://qor.test"); },
                           .set_request_host = [](std::string) {},
                           .link_base = {}},
        options);
    // Stays empty unless one_worker is set, and Register then receives an empty function for the
    // heavy handlers.
    std::function<Handler(Handler)> heavy;
    if (one_worker) {
      workers_.SetLimits(http::WorkerPool::Limits{.threads = 1});
      heavy = [this](Handler handler) -> Handler {
        return [this, handler](const Request& request, Response& response) {
          // Counted when a request is handed over, not when its job runs. A request refused ahead
          // of this wrapper leaves the count unchanged, which the failure budget test relies on.
          ++submitted_;
          // Takes the answer away from the calling thread: Call finds its response deferred and
          // waits on the channel, while the job fills a response of its own. The job also copies
          // the request, since the temporary that Call passes is gone once the handler returns.
          auto later = std::make_shared<LaterReply>(request.ReplyLater(response));
          workers_.Submit(http::WorkerPool::Job{.client = {},
                                                .run =
                                                    [handler, request, later] {
                                                      Response done;
                                                      handler(request, done);
                                                      later->Send(std::move(done));
                                                    },
                                                .abandoned = {},
                                                .refuse = {}});
        };
      };
    }
    api_->Register(
        router_, [](Handler handler) { return handler; }, heavy);
  }

  // Serves one request as the connection would; the reply's status and body.
  std::pair<int, json::Value> Call(const std::string& method, const std::string& target,
                                   const std::string& body = "") {
    HTTPRequest http = testing::MakeRequest(method, target, {{"Host", "qor.test:9990"}});
    auto channel = std::make_shared<WaitingChannel>();
    Response response;
    Router::Route route = router_.Resolve(http.path);
    // The ASSERT macros need a function returning void, so a missing route is reported with EXPECT
    // and the zero status then fails the caller's own checks too.
    EXPECT_NE(route.handler, nullptr) << http.path;
    if (route.handler == nullptr) return {0, {}};
    (*route.handler)(Request{http, body, channel}, response);
    // A handler either fills the response before it returns or defers it. The wait of 60 seconds
    // turns a reply that never comes into a test failure instead of a hang.
    if (response.Deferred()) {
      std::optional<Response> later = channel->Wait(60s);
      EXPECT_TRUE(later.has_value()) << "no reply to " << target;
      if (!later) return {0, {}};
      response = std::move(*later);
    }
    // With exceptions off, a body that is not JSON gives a discarded value here instead of
    // throwing out of the parse.
    return {response.status, json::Value::parse(response.body, nullptr, false)};
  }

  // Opens a sign-in for the owner and returns its code, or an empty string if the reply has no
  // such member.
  std::string Init(const std::string& server_addr) {
    auto [status, body] = Call("POST", "/api/auth/init",
                               json::Marshal(json::Value{{"username", TheOwner().username},
                                                         {"server_addr", server_addr}}));
    EXPECT_EQ(status, 200);
    return body.value("code", "");
  }

  // Returns a copy made under the lock, so callers can go through the events while others are
  // still being recorded.
  std::vector<signin::AuditEvent> Audit() {
    std::lock_guard lock(mutex_);
    return audit_;
  }

  ManualClock clock_;
  TimerQueue timers_;
  http::WorkerPool workers_;
  std::atomic<int> submitted_{0};  // requests handed to `workers_`
  Router router_;
  std::mutex mutex_;
  std::vector<signin::AuditEvent> audit_;
  std::unique_ptr<SignInAPI> api_;  // ends first: its callbacks record audit events
};

// Steps the clock to either side of the 300 second lifetime: 299.5 seconds leave the sign-in
// pending, and one more second brings it to 300.5 and past its end.
TEST_F(SignInAPITest, SignInsExpireOnTheTimerQueue) {
  Make(SignInAPI::kCallbackLimit);
  const std::string code = Init("zelk.test:2222");
  ASSERT_TRUE(clock_.Advance(299s + 500ms));
  auto [status, body] = Call("GET", "/api/auth/status?code=" + code);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.value("status", ""), "pending");
  EXPECT_FALSE(body.contains("expires_in"));

  ASSERT_TRUE(clock_.Advance(1s));
  // The events are read straight after Advance with no wait, so the expiry has to have run by the
  // time Advance returns.
  EXPECT_THAT(Audit(),
              Contains(signin::AuditEvent{"API_AUTH_EXPIRED", "Auth request expired",
                                          "code=" + code + ", user=" + TheOwner().username}));
  EXPECT_EQ(Call("GET", "/api/auth/status?code=" + code).second.value("status", ""), "expired");
  // Both counts must be back at zero, so an expired sign-in leaves nothing behind in the store.
  EXPECT_EQ(api_->Flow().Store().Size(), 0u);
  EXPECT_EQ(api_->Flow().Store().Slots(), 0u);
  auto [approve_status, approve_body] =
      Call("POST", "/api/auth/approve",
           json::Marshal(json::Value{{"code", code},
                                     {"proof", std::string(64, 'b')},
                                     {"username", TheOwner().username},
                                     {"base_proof", TheOwner().base_proof}}));
  // The username and base proof are the right ones, so the 404 comes from the expiry alone.
  EXPECT_EQ(approve_status, 404);
  EXPECT_EQ(approve_body.value("error", ""), "Invalid or expired code");
}

TEST_F(SignInAPITest, CallbackLimitReleasesAnApprovalToAPeerThatNeverAnswers) {
  Make(300ms);
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::kHang);
  const std::string code = Init(peer.address());
  auto [status, body] = Call("POST", "/api/auth/approve",
                             json::Marshal(json::Value{{"code", code},
                                                       {"proof", std::string(64, 'b')},
                                                       {"username", TheOwner().username},
                                                       {"base_proof", TheOwner().base_proof}}));
  // A failed callback does not undo the approval. The reply is still a success, its message says
  // the callback is pending, and the result stays for polling below.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.value("message", ""), "Authentication successful (callback pending)");
  // The peer did receive the request, so the failure is the limit running out and not a connection
  // that was never made.
  EXPECT_EQ(peer.WaitForRequests(1).size(), 1u);
  EXPECT_THAT(Audit(),
              Contains(Field(&signin::AuditEvent::message, "Callback to ZELK server failed")));
  auto [result_status, result] = Call("GET", "/api/auth/result?code=" + code);
  EXPECT_EQ(result.value("status", ""), "approved");
  // Nothing the API recorded carries the base proof.
  for (const signin::AuditEvent& event : Audit()) {
    EXPECT_EQ(event.details.find(TheOwner().base_proof), std::string::npos);
  }
}

// If an approval kept its worker during the callback, the second one could not start on the single
// thread and the peer would see one request instead of two.
TEST_F(SignInAPITest, CallbacksUnderWayHoldNoWorker) {
  // The limit is far beyond the test: only the peer's end releases the callbacks.
  Make(SignInAPI::kCallbackLimit * 6, true);
  // Held by pointer so that the test can end the peer while both approvals are still waiting.
  auto peer = std::make_unique<SimulatedZelkServer>(SimulatedZelkServer::Answer::kHang);
  const std::vector<std::string> codes = {Init(peer->address()), Init(peer->address())};
  std::vector<std::future<std::pair<int, json::Value>>> approvals;
  for (const std::string& code : codes) {
    // The async policy gives each approval a thread of its own. A deferred one would not start
    // until get(), and Call blocks until its reply arrives.
    approvals.push_back(std::async(std::launch::async, [this, code] {
      return Call("POST", "/api/auth/approve",
                  json::Marshal(json::Value{{"code", code},
                                            {"proof", std::string(64, 'b')},
                                            {"username", TheOwner().username},
                                            {"base_proof", TheOwner().base_proof}}));
    }));
  }
  // Both callbacks are under way at once although the pool has one thread.
  EXPECT_EQ(peer->WaitForRequests(2).size(), 2u);
  // This has to come before get(), since the replies are waiting for these connections to end.
  peer.reset();  // closes the hanging connections: both callbacks fail
  for (auto& approval : approvals) {
    auto [status, body] = approval.get();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.value("message", ""), "Authentication successful (callback pending)");
  }
}

// Wrong approvals cost the sender: once its failure budget is spent, its
// approvals (by proof and by master secret) are refused before they take a
// place in the workers' queue.
TEST_F(SignInAPITest, AClientOverItsFailureBudgetIsRefusedBeforeTakingAWorker) {
  Make(SignInAPI::kCallbackLimit, true);
  auto wrong = [this](const std::string& code) {
    // The base proof has the usual 64 characters but is not the owner's, so the attempt is well
    // formed and counts as a failed approval.
    return Call("POST", "/api/auth/approve",
                json::Marshal(json::Value{{"code", code},
                                          {"proof", std::string(64, 'b')},
                                          {"username", TheOwner().username},
                                          {"base_proof", std::string(64, '7')}}));
  };
  // Five wrong approvals end a sign-in; new ones are opened until the
  // client's budget is spent.
  std::string code;
  int failed = 0;
  for (; failed < 100; ++failed) {
    // Opens a sign-in at 0, 5, 10 and so on, so no code gets more than five wrong approvals. When
    // the loop breaks, the current code has had at most four, and one more attempt after the wait
    // can still reach it.
    if (failed % 5 == 0) code = Init("zelk.test:2222");
    auto [status, body] = wrong(code);
    if (body.value("error", "") == "Too many failed approvals, try again later") break;
  }
  // Reaching 100 would mean that the budget never ran out.
  ASSERT_LT(failed, 100);
  const int submitted = submitted_;
  auto [status, body] = wrong(code);
  EXPECT_EQ(status, 429);
  EXPECT_EQ(body.value("error", ""), "Too many failed approvals, try again later");
  auto [page_status, page_body] =
      Call("POST", "/verify/" + code + "?user=" + TheOwner().username,
           json::Marshal(json::Value{{"master_secret", "a guess"}, {"passphrase", ""}}));
  EXPECT_EQ(page_status, 429);
  // Neither the approval by proof nor the one by master secret reached the pool.
  EXPECT_EQ(submitted_, submitted);
  // The budget comes back with time.
  ASSERT_TRUE(clock_.Advance(60s));
  // After 60 of its 300 seconds the sign-in is still open, so a wrong approval is judged again and
  // gets 403 instead of 429. It also takes a worker, which the count shows.
  EXPECT_EQ(wrong(code).first, 403);
  EXPECT_EQ(submitted_, submitted + 1);
}

TEST_F(SignInAPITest, MasterSecretCallbackFailureKeepsTheSignInForARetry) {
  Make(300ms);
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::k500);
  const std::string code = Init(peer.address());
  auto [status, body] =
      Call("POST", "/verify/" + code + "?user=" + TheOwner().username,
           json::Marshal(json::Value{{"master_secret", "tide pool gravel"}, {"passphrase", ""}}));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body.value("error", ""), "Failed to notify ZELK server. Please try again.");
  // Unlike an approval by base proof, which is kept as approved when its callback fails, this one
  // leaves the sign-in pending so that the same page can be sent again.
  EXPECT_EQ(Call("GET", "/api/auth/status?code=" + code).second.value("status", ""), "pending");
  // The answer changes on the running peer because the sign-in already holds its address.
  peer.set_answer(SimulatedZelkServer::Answer::k200);
  auto [retry_status, retry] =
      Call("POST", "/verify/" + code + "?user=" + TheOwner().username,
           json::Marshal(json::Value{{"master_secret", "tide pool gravel"}, {"passphrase", ""}}));
  EXPECT_EQ(retry_status, 200);
  EXPECT_EQ(retry.value("success", false), true);
  EXPECT_EQ(peer.WaitForRequests(2).size(), 2u);
}

}  // namespace
}  // namespace qor99::web
