// The sign-in approval flow without HTTP: its rules, its store and its
// operations, with a simulated ZELK server on loopback receiving the
// callbacks and an injected clock for the times near expiry.
#include "signin/flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "frontend/frontend.h"
#include "signin/rules.h"
#include "signin/store.h"
#include "signin/templates.h"
#include "support/eventually.h"
#include "support/sample_identities.h"
#include "support/zelk_peer.h"
#include "wordlists/wordlists.h"

namespace qor99::signin {
namespace {

using namespace std::chrono_literals;
using qor99::test_support::Eventually;
using qor99::testing::PostJSON;
using qor99::testing::SimulatedZelkServer;
using Clock = SignInFlow::Clock;

// These two texts derive the owner in TheOwner() and are typed again in the master-secret test, so
// both uses must keep sharing them or the identity no longer matches.
constexpr std::string_view kSecret = "correct horse battery";
constexpr std::string_view kPassphrase = "staple";
constexpr const char* kClient = "192.0.2.7";
constexpr const char* kHost = "qor.example:9990";

// The owner's base proof and user identity 3 (mnemonic path), computed once.
const test_support::MnemonicOwner& TheOwner() {
  // A function-local static is built on the first call, even if threads race for it, and the
  // returned reference stays good for the rest of the process.
  static const test_support::MnemonicOwner owner =
      test_support::SampleOwner(kSecret, kPassphrase, 3);
  return owner;
}

// Makes an object whose members are all texts, and a repeated key keeps its last value. Tests that
// need a number, a list or broken JSON write a raw literal or go through WithBaseProofs.
std::string JSON(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value value = json::Value::object();
  for (const auto& [key, text] : members) value[key] = text;
  return json::Marshal(value);
}

// The callback sender of the tests: a real POST to the simulated peer, 200
// counting as success.
SignInFlow::CallbackSender PeerSender(std::chrono::milliseconds limit = 30s) {
  // The limit is captured by value because the sender outlives this call. A transport error and
  // any status but 200 both become a failed Result, so a 204 counts as a failed callback too.
  return [limit](const std::string& url, std::string_view body) -> Result<> {
    Result<int> status = PostJSON(url, body, limit);
    if (!status) return std::unexpected(status.error());
    if (*status != 200) return Fail("callback returned status " + std::to_string(*status));
    return {};
  };
}

// A clock the test moves by hand.
class ManualClock {
 public:
  // Time stands still between calls to Advance, so tests can compare exact remaining seconds. It
  // moves only what reads this clock: the timer queue still runs its tasks in real time.
  Clock::time_point now() const { return start_ + offset_.load(); }
  // The load and the store are two separate steps, so only one thread at a time may advance the
  // clock. Reading it from other threads meanwhile is fine.
  void Advance(Clock::duration by) { offset_ = offset_.load() + by; }

 private:
  const Clock::time_point start_ = Clock::now();
  std::atomic<Clock::duration> offset_{Clock::duration::zero()};
};

// Fixture for the flow tests. Each flow gets references into it (the timer queue, the clock and
// the expiry recorder), so a flow must not outlive the fixture. The tests keep their flows as
// locals, which ensures that.
class SignIn : public ::testing::Test {
 protected:
  // A flow on the test's timer queue; its clock is the test's manual clock
  // unless `options` brings its own.
  SignInFlow MakeFlow(SignInFlow::Options options = {}, bool manual_clock = true) {
    // This replaces any clock already in the options. A test that wants real time, or a clock of
    // its own, must pass false for manual_clock.
    if (manual_clock) options.now = [this] { return clock_.now(); };
    // Only events that the flow raises outside a request arrive here, such as an expiry. The
    // events of a request travel back in its reply instead.
    return SignInFlow(
        timers_, [this](const AuditEvent& event) { RecordExpiry(event); }, std::move(options));
  }

  // Opens a sign-in for the owner and returns its code.
  std::string Open(SignInFlow& flow, const std::string& server_addr,
                   const std::string& client = kClient) {
    // The server address decides where a later approval sends its callback, so tests that approve
    // pass the simulated peer's address, and the others any well-formed one.
    SignInReply reply = flow.Init(JSON({{"username", TheOwner().username},
                                        {"server_addr", server_addr},
                                        {"server_id", "zelk-1"}}),
                                  kHost, client);
    // EXPECT is used because ASSERT needs a function that returns void. If Init is refused, the
    // code comes back empty and the test goes on with the failure recorded.
    EXPECT_EQ(reply.status, 200) << reply.json.dump();
    return reply.json.value("code", "");
  }

  // Builds a complete approval body in which only the code, the base proof and the username vary.
  // With the owner's base proof it is accepted, with another one it fails at the identity check.
  std::string ApproveBody(const std::string& code, const std::string& base_proof,
                          const std::string& username = TheOwner().username) {
    // The proof is 64 hex digits, which is 32 bytes, so it passes the format and length checks.
    // The tests that succeed use this same filler, so the outcome turns on the base proof.
    return JSON({{"code", code},
                 {"proof", std::string(64, 'a')},
                 {"username", username},
                 {"fingerprint", "0123456789abcdef"},
                 {"base_proof", base_proof}});
  }

  // The body with a `base_proofs` member.
  static std::string WithBaseProofs(const std::string& body, json::Value list) {
    // The body is parsed and written again because JSON() can hold only texts. The list is taken
    // as any JSON value so that tests can also pass a wrong type, such as a plain text or a list
    // with a number.
    json::Value value = json::Parse(body).value();
    value["base_proofs"] = std::move(list);
    return json::Marshal(value);
  }

  // Runs on the timer queue's side while the test thread may be waiting, so the list is changed
  // under the lock and the waiter is woken after each event.
  void RecordExpiry(const AuditEvent& event) {
    std::lock_guard lock(mutex_);
    expiries_.push_back(event);
    changed_.notify_all();
  }
  std::vector<AuditEvent> WaitForExpiries(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate covers events that came before the wait began and wake-ups without cause.
    // After 30 seconds the wait gives up and returns what there is, so callers must check the size
    // themselves.
    changed_.wait_for(lock, 30s, [&] { return expiries_.size() >= count; });
    // The copy is made while the lock is still held, so the caller can read it freely even if
    // another expiry is recorded.
    return expiries_;
  }

  ManualClock clock_;
  TimerQueue timers_;
  // Guards expiries_, and changed_ is waited on with it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AuditEvent> expiries_;
};

// --- Rules ------------------------------------------------------------------------------

TEST(SignInRules, AuthCodesAre64LowerHexAndDistinct) {
  // The set drops duplicates, so its size equals the number of rounds only if no code came twice.
  std::set<std::string> codes;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> code = generateAuthCode();
    ASSERT_TRUE(code.has_value());
    // regex_match must cover the whole text, so a code of 63 or 65 digits, or one with upper-case
    // letters, fails.
    EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9a-f]{64}"))) << *code;
    codes.insert(*code);
  }
  EXPECT_EQ(codes.size(), 50u);
}

TEST(SignInRules, ServerAddressIsHostOrHostAndPort) {
  // The table pairs each address with the expected verdict. Ports are tested at their edges: 1 and
  // 65535 pass, 0 and 65536 fail. IPv6 needs brackets, as a bare colon would be read as the start
  // of a port. The entry with a NUL gives its length, 13, because otherwise the string would end
  // at the NUL and become a plain host name. The last entry is one byte over the 256 limit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zelk.example", true},
      {"zelk.example:2222", true},
      {"10.0.0.5:8080", true},
      {"127.0.0.1:1", true},
      {"my_host-1.lan:65535", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"", false},
      {":8080", false},
      {"zelk.example:", false},
      {"zelk.example:0", false},
      {"zelk.example:65536", false},
      {"zelk.example:80a", false},
      {"zelk.example/evil", false},
      {"zelk.example:80/path", false},
      {"zelk.example?x=1", false},
      {"zelk.example#x", false},
      {"user@zelk.example", false},
      {"evil.example@zelk.example:80", false},
      {"zelk example", false},
      {"zelk.example\r\nX: y", false},
      {std::string("zelk\0.example", 13), false},
      {"zelk.example\t", false},
      {"a:b:c", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[zz::1]", false},
      {"zélk.example", false},
      {"zelk\\example", false},
      {std::string(257, 'a'), false},
  };
  // EXPECT lets the loop go on after a wrong verdict, and the address printed tells which entry it
  // was.
  for (const auto& [address, valid] : cases) {
    EXPECT_EQ(IsValidServerAddress(address), valid) << address;
  }
}

TEST(SignInRules, UsernameFormatAndEscapedVerifyURL) {
  // The name needs a colon and the lower-case ending: the second name lacks the colon, the third
  // has the ending in capitals.
  EXPECT_TRUE(IsValidSignInUsername("ada.lovelace:apple-banana.kavo"));
  EXPECT_FALSE(IsValidSignInUsername("ada.lovelace.kavo"));
  EXPECT_FALSE(IsValidSignInUsername("ada.lovelace:apple-banana.KAVO"));
  // The colon is escaped as %3A, although the name is otherwise ordinary.
  EXPECT_EQ(VerifyURL("qor:9990", "abc", "ada.lovelace:apple-banana.kavo"),
            "http://qor:9990/verify/abc?user=ada.lovelace%3Aapple-banana.kavo");
  // A username cannot add parameters or a fragment.
  EXPECT_EQ(VerifyURL("qor:9990", "abc", "a:b&user=x#y +.kavo"),
            "http://qor:9990/verify/abc?user=a%3Ab%26user%3Dx%23y%20%2B.kavo");
  // The scheme is an optional last argument and defaults to http, as the calls above show.
  EXPECT_EQ(VerifyURL("qor:9990", "abc", "a:b.kavo", "https"),
            "https://qor:9990/verify/abc?user=a%3Ab.kavo");
  // The callback address carries the code in its path and no username. The username travels in the
  // body of the POST.
  EXPECT_EQ(CallbackURL("zelk:2222", "abc"), "http://zelk:2222/auth-callback/abc");
}

// --- Store ------------------------------------------------------------------------------

TEST(PendingAuthStoreTest, PlacesComeBackWhenASignInLeavesAndSlotsBoundTheTasks) {
  // The small caps let a few inserts reach each limit: three sign-ins in total, two for one
  // client.
  MemoryPendingAuthStore store(/*max_total=*/3, /*max_per_client=*/2);
  auto entry = [](std::string code, std::string client) {
    PendingAuth e;
    e.code = std::move(code);
    e.client_address = std::move(client);
    return e;
  };
  using S = PendingAuthStore::InsertStatus;
  EXPECT_EQ(store.Insert(entry("a", "x")), S::kInserted);
  EXPECT_EQ(store.Insert(entry("b", "x")), S::kInserted);
  // Client x already has two, so it is refused although the total is only 2 of 3.
  EXPECT_EQ(store.Insert(entry("c", "x")), S::kClientFull);
  EXPECT_EQ(store.Insert(entry("c", "y")), S::kInserted);
  // Client z has none yet, so here it is the total of 3 that refuses.
  EXPECT_EQ(store.Insert(entry("d", "z")), S::kFull);
  // A sign-in that leaves gives its place back at once, in total and to its client.
  EXPECT_TRUE(store.Take("a").has_value());
  // Take removes the entry, so only one caller can ever get it.
  EXPECT_FALSE(store.Take("a").has_value());
  EXPECT_EQ(store.Size(), 2u);
  // With a gone, x holds only b, and the total is 2 of 3, so both limits leave room for d.
  EXPECT_EQ(store.Insert(entry("d", "x")), S::kInserted);
  // Every insert holds a slot until its expiry task releases it: a loop of
  // inserts and takes stops at the slots' cap.
  ASSERT_TRUE(store.Take("b").has_value());
  size_t inserted = 0;
  while (store.Insert(entry("loop", "w")) == S::kInserted) {
    // Each round gives its place back before the next insert, while the slot stays held.
    ASSERT_TRUE(store.Take("loop").has_value());
    // This bound ends the test if the slot cap ever stops working, where the loop would otherwise
    // run forever.
    ASSERT_LT(++inserted, 100u);
  }
  EXPECT_EQ(store.Slots(), 3 * MemoryPendingAuthStore::kSlotsPerEntry);
  // One slot returned is enough for one more insert, even though it was released for x and the
  // insert is for w.
  store.ReleaseSlot("x");
  EXPECT_EQ(store.Insert(entry("loop", "w")), S::kInserted);
}

TEST(PendingAuthStoreTest, CallbackClaimAndResultQueue) {
  MemoryPendingAuthStore store;
  PendingAuth e;
  e.code = "a";
  // The copy in the store is now the one that counts. Claims and results go through the code, not
  // through e.
  store.Insert(e);
  using C = PendingAuthStore::ClaimStatus;
  using P = PendingAuthStore::PutStatus;
  // A claim is exclusive until ReleaseCallback: the second caller gets kBusy, and a code that was
  // never inserted gets kGone.
  EXPECT_EQ(store.ClaimCallback("a"), C::kClaimed);
  EXPECT_EQ(store.ClaimCallback("a"), C::kBusy);
  EXPECT_EQ(store.ClaimCallback("b"), C::kGone);
  // Without a result the entry stays where it is. The release on the next line still finds it, so
  // polling early does not lose the sign-in.
  EXPECT_FALSE(store.TakeWithResult("a").has_value());
  EXPECT_EQ(store.ReleaseCallback("a", AuthResult{true, "u"}), P::kStored);
  // Approved once: no second callback.
  EXPECT_EQ(store.ClaimCallback("a"), C::kApproved);
  // An entry holds at most one result. The second is refused with kFull and the first stays in
  // place.
  EXPECT_EQ(store.ReleaseCallback("a", AuthResult{true, "u"}), P::kFull);
  // A failed callback that leaves no result (the master-secret way) may be tried again.
  PendingAuth retry;
  retry.code = "r";
  store.Insert(retry);
  EXPECT_EQ(store.ClaimCallback("r"), C::kClaimed);
  // Releasing without a result only ends the claim, which is why the next claim succeeds instead
  // of getting kApproved.
  EXPECT_EQ(store.ReleaseCallback("r", std::nullopt), P::kStored);
  EXPECT_EQ(store.ClaimCallback("r"), C::kClaimed);
  // Taking the result also removes the entry, so the release that follows finds nothing and
  // answers kGone.
  std::optional<PendingAuth> taken = store.TakeWithResult("a");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->result->username, "u");
  EXPECT_EQ(store.ReleaseCallback("a", AuthResult{true, "u"}), P::kGone);
}

// --- Init -----------------------------------------------------------------------------------

TEST_F(SignIn, InitRefusesBadRequestsInOrder) {
  SignInFlow flow = MakeFlow();
  const std::string user = TheOwner().username;
  // One byte over the limit of 256 that applies to the username, the server address and the server
  // ID.
  const std::string long_text(257, 'a');
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string audit_message;
  };
  // From the third body on, each has just one fault, so the expected error can come only from the
  // check meant. The over-long username has a correct form, for example, so only its length can
  // refuse it. The client's error and the audit message are worded differently and are checked
  // apart.
  const std::vector<Case> cases = {
      {"{", 400, "Invalid request format", "Invalid request format"},
      {R"({"username":5})", 400, "Invalid request format", "Invalid request format"},
      {JSON({{"server_addr", "zelk:22"}}), 400, "Username is required", "Missing username"},
      {JSON({{"username", long_text + ":x.kavo"}, {"server_addr", "zelk:22"}}), 400,
       "Username must be at most 256 bytes", "Username too long"},
      {JSON({{"username", "ada.lovelace.kavo"}, {"server_addr", "zelk:22"}}), 400,
       "Username must be in format: firstname.lastname:word1-word2-word3.kavo",
       "Invalid username format"},
      {JSON({{"username", "a:b.KAVO"}, {"server_addr", "zelk:22"}}), 400,
       "Username must be in format: firstname.lastname:word1-word2-word3.kavo",
       "Invalid username format"},
      {JSON({{"username", user}}), 400, "Server address is required", "Missing server address"},
      {JSON({{"username", user}, {"server_addr", long_text}}), 400,
       "Server address must be at most 256 bytes", "Server address too long"},
      {JSON({{"username", user}, {"server_addr", "zelk:22/x"}}), 400, "Invalid server address",
       "Invalid server address"},
      {JSON({{"username", user}, {"server_addr", "zelk:22"}, {"server_id", long_text}}), 400,
       "Server ID must be at most 256 bytes", "Server ID too long"},
  };
  for (const Case& c : cases) {
    SignInReply reply = flow.Init(c.body, kHost, kClient);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.json, json::Value({{"error", c.error}})) << c.body;
    // ASSERT stops here if no event came, as the lines below read the first one.
    ASSERT_EQ(reply.audit.size(), 1u) << c.body;
    EXPECT_EQ(reply.audit[0].event, "API_AUTH_ERROR");
    EXPECT_EQ(reply.audit[0].message, c.audit_message);
  }
  // Refused requests must leave neither a stored sign-in nor an expiry task, or bad input could
  // use up the caps.
  EXPECT_EQ(flow.Store().Size(), 0u);
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(SignIn, TwoInitsGiveTwoCodesWithEscapedVerifyURLs) {
  SignInFlow flow = MakeFlow();
  SignInReply first = flow.Init(
      JSON({{"username", TheOwner().username}, {"server_addr", "zelk:22"}}), kHost, kClient);
  SignInReply second = flow.Init(
      JSON({{"username", TheOwner().username}, {"server_addr", "zelk:22"}}), kHost, kClient);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  const std::string code = first.json["code"];
  // The same user, server and client may have several sign-ins open, each under a code of its own.
  EXPECT_NE(code, second.json["code"].get<std::string>());
  EXPECT_EQ(first.json["success"], true);
  // The full 300 seconds can be expected exactly because the manual clock has not moved.
  EXPECT_EQ(first.json["expires_in"], 300);
  EXPECT_EQ(first.json["verify_url"], "http://" + std::string(kHost) + "/verify/" + code +
                                          "?user=" + QueryEscape(TheOwner().username));
  EXPECT_EQ(first.audit.at(0).event, "API_AUTH_INIT");
  EXPECT_EQ(flow.Store().Size(), 2u);
  EXPECT_EQ(timers_.Pending(), 2u);  // each with its own expiry
}

TEST_F(SignIn, CapsAnswer503AndCancelGivesThePlaceBack) {
  SignInFlow::Options options;
  // With 4 in total and 3 for one client, the client limit is reached while one place is still
  // free, so each limit can be seen refusing by itself.
  options.max_total = 4;
  options.max_per_client = 3;
  // The expiry tasks run in real time although the manual clock stands still here. The lifetime
  // must outlast the steps below that count places, and be short enough for the last wait to end
  // soon.
  options.lifetime = 200ms;  // the expiry tasks give the slots back
  // The options are copied, so their max_total can still be read further down.
  SignInFlow flow = MakeFlow(options);
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(Open(flow, "zelk:22"));
  SignInReply refused = flow.Init(
      JSON({{"username", TheOwner().username}, {"server_addr", "zelk:22"}}), kHost, kClient);
  // The client holds 3 of its 3 places, while the total is 3 of 4.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json, json::Value({{"error", "Too many pending sign-ins"}}));
  EXPECT_EQ(refused.audit.at(0).message, "Too many pending sign-ins");
  // Cancelling frees the client's place at once.
  EXPECT_EQ(flow.Cancel(JSON({{"code", codes[0]}})).status, 200);
  // The cancel left the client with 2, so this brings it back to 3. The next one, from another
  // client, fills the total of 4.
  Open(flow, "zelk:22");
  Open(flow, "zelk:22", "198.51.100.1");  // another client has room
  EXPECT_EQ(flow.Init(JSON({{"username", TheOwner().username}, {"server_addr", "zelk:22"}}), kHost,
                      "198.51.100.2")
                .status,
            503);  // the total is reached
  // A loop of init and cancel cannot grow the timer queue without bound.
  for (int i = 0; i < 100; ++i) {
    SignInReply reply = flow.Init(
        JSON({{"username", TheOwner().username}, {"server_addr", "zelk:22"}}), kHost, "192.0.2.9");
    if (reply.status != 200) break;
    flow.Cancel(JSON({{"code", reply.json["code"]}}));
  }
  // Each pending task belongs to a slot, so the slot cap also bounds the queue, here at 4 times
  // kSlotsPerEntry.
  EXPECT_LE(timers_.Pending(), options.max_total * MemoryPendingAuthStore::kSlotsPerEntry);
  // A cancelled sign-in keeps its slot until its expiry task has run, so the count reaches zero
  // only after the last task, and the test has to wait for it.
  ASSERT_TRUE(Eventually([&] { return flow.Store().Slots() == 0; }));
}

// --- Status, result, cancel, expiry ---------------------------------------------------------

TEST_F(SignIn, StatusNearExpiryAndAfter) {
  SignInFlow flow = MakeFlow();
  const std::string code = Open(flow, "zelk:22");
  SignInReply pending = flow.Status(code);
  EXPECT_EQ(pending.json, json::Value({{"success", true},
                                       {"status", "pending"},
                                       {"username", TheOwner().username},
                                       {"expires_in", 300}}));
  // Half a second is left of the 300. In whole seconds that is 0, and the reply then leaves out
  // expires_in instead of sending a zero.
  clock_.Advance(299500ms);
  EXPECT_EQ(
      flow.Status(code).json,
      json::Value({{"success", true}, {"status", "pending"}, {"username", TheOwner().username}}));
  // Now 300.5 seconds have passed, so the sign-in is over, although its timer, which runs in real
  // time, has not fired.
  clock_.Advance(1s);
  EXPECT_EQ(flow.Status(code).json, json::Value({{"success", true}, {"status", "expired"}}));
  EXPECT_EQ(flow.Store().Size(), 0u);  // taken out on discovery
  // An unknown code gets the same answer as an expired one, so a poller need not tell them apart.
  // Only an empty code is an error.
  EXPECT_EQ(flow.Status("unknown").json, json::Value({{"success", true}, {"status", "expired"}}));
  EXPECT_EQ(flow.Status("").status, 400);
  EXPECT_EQ(flow.FetchResult("").json, json::Value({{"error", "Missing code parameter"}}));
}

TEST_F(SignIn, CancelOfUnknownCodeIsFineAndKnownCodeLeaves) {
  SignInFlow flow = MakeFlow();
  const std::string code = Open(flow, "zelk:22");
  // Cancelling can be repeated without harm: an unknown code still gives success, but leaves no
  // audit event because nothing changed.
  SignInReply unknown = flow.Cancel(JSON({{"code", "nope"}}));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json, json::Value({{"success", true}}));
  EXPECT_TRUE(unknown.audit.empty());
  SignInReply known = flow.Cancel(JSON({{"code", code}}));
  EXPECT_EQ(known.audit.at(0).event, "API_AUTH_CANCEL");
  // A cancelled sign-in looks the same to a poller as an expired one.
  EXPECT_EQ(flow.Status(code).json["status"], "expired");
  // A list is valid JSON but not an object, so it is refused as a format error. An empty object
  // passes that check and fails on the missing code.
  EXPECT_EQ(flow.Cancel("[1]").json, json::Value({{"error", "Invalid request format"}}));
  EXPECT_EQ(flow.Cancel("{}").json, json::Value({{"error", "Missing code"}}));
}

TEST_F(SignIn, ExpiryTaskTakesTheSignInOut) {
  SignInFlow::Options options;
  options.lifetime = 50ms;
  // The real clock is used so that the sign-in's own expiry time comes when the timer fires. On
  // the manual clock it would never be reached.
  SignInFlow flow = MakeFlow(options, /*manual_clock=*/false);
  const std::string code = Open(flow, "zelk:22");
  std::vector<AuditEvent> events = WaitForExpiries(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (AuditEvent{"API_AUTH_EXPIRED", "Auth request expired",
                                   "code=" + code + ", user=" + TheOwner().username}));
  // This is checked right after the event arrives, so the flow must take the sign-in out before it
  // reports the expiry.
  EXPECT_EQ(flow.Store().Size(), 0u);
}

// --- Approval by proof ------------------------------------------------------------------------

TEST_F(SignIn, ApproveRefusesInTheOrderOfItsChecks) {
  SignInFlow flow = MakeFlow();
  SimulatedZelkServer peer;
  const std::string code = Open(flow, peer.address());
  const std::string user = TheOwner().username;
  // Uses the owner's real base proof, so a body from here can fail only on the code, the proof or
  // the username.
  auto body = [&](std::string c, std::string proof, std::string u) {
    return JSON(
        {{"code", c}, {"proof", proof}, {"username", u}, {"base_proof", TheOwner().base_proof}});
  };
  const std::string good_proof(64, 'a');
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string audit_message;
    std::string audit_details;
  };
  // A well-formed code that is not the one issued (its first character changed).
  const std::string other_code = (code[0] == '0' ? "1" : "0") + code.substr(1);
  // The cases follow the order of the checks. The text of 63 digits and a g has the right length
  // but is not hex, while 62 digits are valid hex for only 31 bytes. A missing base proof and a
  // wrong one give the same answer. In the last case, empty and non-hex entries in the list simply
  // do not match and are not format errors.
  const std::vector<Case> cases = {
      {"nonsense", 400, "Invalid request format", "Invalid request format", kClient},
      {body("", good_proof, user), 400, "Missing code", "Missing code", kClient},
      {body(code, "", user), 400, "Missing proof", "Missing proof", kClient},
      {body(code, good_proof, ""), 400, "Missing username", "Missing username", kClient},
      {body(code, good_proof, "a.b.kavo"), 400,
       "Username must be in format: firstname.lastname:word1-word2-word3.kavo",
       "Invalid username format", kClient},
      {body(code, std::string(63, 'a') + "g", user), 400, "Invalid proof format",
       "Invalid proof format", kClient},
      {body(code, std::string(62, 'a'), user), 400, "Invalid proof length", "Invalid proof length",
       "got 31, want 32"},
      {body(other_code, good_proof, user), 404, "Invalid or expired code",
       "Invalid or expired code", other_code},
      {body(code, good_proof, "x:y.kavo"), 403, "Username mismatch", "Username mismatch",
       "expected=" + user + ", got=x:y.kavo"},
      {ApproveBody(code, ""), 403, "Identity proof does not match username",
       "Identity proof mismatch", "user=" + user + ", code=" + code},
      {ApproveBody(code, std::string(64, '7')), 403, "Identity proof does not match username",
       "Identity proof mismatch", "user=" + user + ", code=" + code},
      // The list of the other forms' base proofs: a list of at most 4 texts.
      {WithBaseProofs(ApproveBody(code, ""), json::Value("x")), 400, "Invalid request format",
       "Invalid request format", "base_proofs must be a list of texts"},
      {WithBaseProofs(ApproveBody(code, ""), json::Value::array({"a", 7})), 400,
       "Invalid request format", "Invalid request format", "base_proofs must be a list of texts"},
      {WithBaseProofs(ApproveBody(code, ""), json::Value::array({"1", "2", "3", "4", "5"})), 400,
       "Invalid request format", "Invalid request format", "at most 4 base proofs"},
      {WithBaseProofs(ApproveBody(code, std::string(64, '7')),
                      json::Value::array({std::string(64, '8'), "", "not hex"})),
       403, "Identity proof does not match username", "Identity proof mismatch",
       "user=" + user + ", code=" + code},
  };
  for (const Case& c : cases) {
    // All cases use the same flow and the same code, so no refusal may use up the sign-in, or the
    // later cases would get a 404.
    SignInReply reply = flow.Approve(c.body, kClient, PeerSender());
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.json, json::Value({{"error", c.error}})) << c.body;
    ASSERT_EQ(reply.audit.size(), 1u) << c.body;
    EXPECT_EQ(reply.audit[0].event, "API_AUTH_ERROR");
    EXPECT_EQ(reply.audit[0].message, c.audit_message);
    EXPECT_EQ(reply.audit[0].details, c.audit_details);
    // The answer must never repeat the base proof, whichever check refuses.
    EXPECT_EQ(reply.json.dump().find(TheOwner().base_proof), std::string::npos);
  }
  // Nothing was called back, and the sign-in is still pending.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(flow.Status(code).json["status"], "pending");

  // One second past the lifetime, even the right proof is refused. The answer is 410 because the
  // sign-in is still stored and found expired, where an unknown code gets 404, and this discovery
  // removes it.
  clock_.Advance(301s);
  SignInReply late = flow.Approve(ApproveBody(code, TheOwner().base_proof), kClient, PeerSender());
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.json, json::Value({{"error", "Authentication code expired"}}));
  EXPECT_EQ(flow.Store().Size(), 0u);
}

TEST_F(SignIn, ApproveWithTheOwnersBaseProofCallsBackOnce) {
  SignInFlow flow = MakeFlow();
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::k200);
  const std::string code = Open(flow, peer.address());
  SignInReply reply = flow.Approve(ApproveBody(code, TheOwner().base_proof), kClient, PeerSender());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json::Value({{"success", true}, {"message", "Authentication successful"}}));
  std::vector<SimulatedZelkServer::Request> callbacks = peer.requests();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].method, "POST");
  EXPECT_EQ(callbacks[0].target, "/auth-callback/" + code);
  EXPECT_EQ(callbacks[0].content_type, "application/json");
  // The whole body is compared, so an extra member would fail the test. The pepper belongs only to
  // approval by master secret.
  EXPECT_EQ(callbacks[0].body,
            json::Marshal(json::Value(
                {{"code", code}, {"success", true}, {"username", TheOwner().username}})));
  // Two events in order: first the proof is accepted, then the callback has been delivered.
  ASSERT_EQ(reply.audit.size(), 2u);
  EXPECT_EQ(reply.audit[0].message, "Auth approved via zero-knowledge proof");
  EXPECT_EQ(reply.audit[1].message, "Auth approved with callback");
  for (const AuditEvent& event : reply.audit) {
    EXPECT_EQ(event.details.find(TheOwner().base_proof), std::string::npos);
  }
  // A delivered callback ends the sign-in. No result is kept for polling, so the fetch below says
  // expired and not approved.
  EXPECT_EQ(flow.Store().Size(), 0u);
  EXPECT_EQ(flow.FetchResult(code).json, json::Value({{"status", "expired"}}));
}

// The page sends the base proof of each form of the typed secret: one that
// matches, in `base_proof` or among `base_proofs`, is enough.
TEST_F(SignIn, ApproveWithTheOwnersBaseProofAmongTheOtherForms) {
  // Has the form of a base proof but does not match the owner, like the proof of another spelling
  // of the secret.
  const std::string other_form(64, '7');
  for (bool in_list : {false, true}) {
    SCOPED_TRACE(in_list ? "in base_proofs" : "in base_proof");
    // Each round needs a new flow and peer, because a successful approval uses up its sign-in.
    SignInFlow flow = MakeFlow();
    SimulatedZelkServer peer(SimulatedZelkServer::Answer::k200);
    const std::string code = Open(flow, peer.address());
    // In the first round the match is in base_proof and the list has only the wrong one. In the
    // second, base_proof is wrong and the match is the last in the list, so the search must go
    // through to the end.
    const std::string body =
        in_list ? WithBaseProofs(ApproveBody(code, other_form),
                                 json::Value::array({other_form, TheOwner().base_proof}))
                : WithBaseProofs(ApproveBody(code, TheOwner().base_proof),
                                 json::Value::array({other_form}));
    SignInReply reply = flow.Approve(body, kClient, PeerSender());
    EXPECT_EQ(reply.status, 200) << reply.json.dump();
    EXPECT_EQ(peer.requests().size(), 1u);
  }
}

TEST_F(SignIn, FailedCallbackLeavesOneResultForThePoller) {
  // Three ways to fail: a success status that is not 200, a server error, and no answer at all,
  // which ends at the sender's time limit.
  for (auto answer : {SimulatedZelkServer::Answer::k204, SimulatedZelkServer::Answer::k500,
                      SimulatedZelkServer::Answer::kHang}) {
    SignInFlow flow = MakeFlow();
    SimulatedZelkServer peer(answer);
    const std::string code = Open(flow, peer.address());
    // Polling before the approval must not remove the sign-in, as the approval below still needs
    // it.
    EXPECT_EQ(flow.FetchResult(code).json, json::Value({{"status", "pending"}}));
    // A short client limit stands in for the service's 10 seconds.
    SignInReply reply =
        flow.Approve(ApproveBody(code, TheOwner().base_proof), kClient, PeerSender(300ms));
    // The proof was good, so the user is told of success although the callback failed. The server
    // can still learn the outcome by polling.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json,
              json::Value({{"success", true},
                           {"message", "Authentication successful (callback pending)"}}));
    ASSERT_EQ(reply.audit.size(), 3u);
    EXPECT_EQ(reply.audit[1].message, "Callback to ZELK server failed");
    EXPECT_EQ(reply.audit[2].event, "API_AUTH_SUCCESS");
    // This waits for the request to be recorded, since the sender may give up before a hanging
    // peer has finished with it.
    EXPECT_EQ(peer.WaitForRequests(1).size(), 1u);

    // Approving again sends nothing and leaves the result where it is.
    for (int again = 0; again < 2; ++again) {
      SignInReply refused =
          flow.Approve(ApproveBody(code, TheOwner().base_proof), kClient, PeerSender(300ms));
      // The stored result blocks any new claim, so a repeated approval neither calls the server
      // again nor adds a second result.
      EXPECT_EQ(refused.status, 409);
      EXPECT_EQ(refused.json, json::Value({{"error", "Sign-in already approved"}}));
      ASSERT_EQ(refused.audit.size(), 1u);
      EXPECT_EQ(refused.audit[0].message, "Sign-in already approved");
    }
    EXPECT_EQ(peer.requests().size(), 1u);

    // The first fetch hands over the result and removes the sign-in, so a second fetch gets
    // expired. A poller has to keep what it receives.
    SignInReply result = flow.FetchResult(code);
    EXPECT_EQ(result.json,
              json::Value(
                  {{"status", "approved"}, {"success", true}, {"username", TheOwner().username}}));
    EXPECT_EQ(result.audit.at(0).event, "API_AUTH_RESULT");
    EXPECT_EQ(flow.FetchResult(code).json, json::Value({{"status", "expired"}}));
  }
}

TEST_F(SignIn, ConcurrentApprovalsCallBackOnce) {
  SignInFlow flow = MakeFlow();
  SimulatedZelkServer peer;
  const std::string code = Open(flow, peer.address());
  // The first promise tells the test that the callback has begun, and the second lets it finish.
  // Together they hold the first approval at the point where it owns the claim.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SignInFlow::CallbackSender held = [&](const std::string& url, std::string_view body) {
    // A promise can be set only once, so this sender may serve just one approval. The other
    // approvals use a plain PeerSender().
    entered.set_value();
    released.wait();
    return PeerSender()(url, body);
  };
  auto first = std::async(std::launch::async, [&] {
    return flow.Approve(ApproveBody(code, TheOwner().base_proof), kClient, held);
  });
  // Without this wait the second approval could claim the callback first, and the test would
  // depend on thread timing.
  entered.get_future().wait();
  SignInReply second =
      flow.Approve(ApproveBody(code, TheOwner().base_proof), kClient, PeerSender());
  // The first approval is still inside its callback, so the second is refused at once instead of
  // waiting for it.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json, json::Value({{"error", "Approval already in progress"}}));
  // Must come before first.get(), which would otherwise wait forever for a callback that is itself
  // waiting.
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(peer.requests().size(), 1u);
  // Once called back, the sign-in is gone for any later approval.
  EXPECT_EQ(flow.Approve(ApproveBody(code, TheOwner().base_proof), kClient, PeerSender()).status,
            404);
}

// --- Verification page and master-secret approval ------------------------------------------------

class SignInVerify : public SignIn {
 protected:
  // Fills in a request as the page's handler would see it. The remote carries a port and appears
  // in the audit details, while the client address has none.
  VerifyRequest Request(std::string_view method, std::string_view code, std::string_view user,
                        std::string_view body = {}) {
    VerifyRequest request;
    request.method = method;
    request.code = code;
    request.user = user;
    request.remote = "192.0.2.7:51234";
    request.client_address = kClient;
    request.body = body;
    request.base_url = "http://qor.example:9990";
    return request;
  }
  // Loads the embedded templates once and shares them between the tests. The pointer refers to a
  // static, so it stays valid, and a load error is passed on for Verify to handle.
  Result<const Templates*> Loaded() {
    static const Result<Templates> templates =
        LoadTemplatesFrom(embedded::FrontendFiles(), false, "");
    if (!templates) return std::unexpected(templates.error());
    return &*templates;
  }
};

TEST_F(SignInVerify, PageRefusalsAndTheRenderedPage) {
  SignInFlow flow = MakeFlow();
  const std::string code = Open(flow, "zelk:22");
  const std::string user = TheOwner().username;
  // Passes the templates and a working sender with each request, so the cases below differ only in
  // the request itself.
  auto verify = [&](VerifyRequest request) { return flow.Verify(request, Loaded(), PeerSender()); };

  // A missing parameter is answered in JSON, even for a GET that would otherwise show a page.
  SignInReply no_code = verify(Request("GET", "", user));
  EXPECT_EQ(no_code.status, 400);
  EXPECT_EQ(no_code.json, json::Value({{"error", "Missing authentication code"}}));
  EXPECT_EQ(verify(Request("GET", code, "")).json,
            json::Value({{"error", "Missing username parameter"}}));

  // PUT is not allowed, yet the answer is 404: the code is looked up before the method is checked.
  // The same method with a known code gets the 405 below.
  SignInReply unknown = verify(Request("PUT", "feed", user));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.kind, SignInReply::Kind::kHtml);
  EXPECT_NE(unknown.text.find("Invalid or expired authentication code"), std::string::npos);
  EXPECT_EQ(unknown.audit.at(0),
            (AuditEvent{"VERIFY_ERROR", "Session not found",
                        "code=feed, user=" + user + ", remote=192.0.2.7:51234"}));

  SignInReply put = verify(Request("PUT", code, user));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.kind, SignInReply::Kind::kText);
  EXPECT_EQ(put.text, "Method not allowed");

  // The same refusal takes two forms: a GET gets an error page to read, a POST gets JSON for the
  // page's script.
  SignInReply mismatch = verify(Request("GET", code, "x:y.kavo"));
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(mismatch.kind, SignInReply::Kind::kHtml);
  EXPECT_EQ(verify(Request("POST", code, "x:y.kavo")).json,
            json::Value({{"error", "Username mismatch"}}));

  // 287.5 seconds are left of the 300, and the page shows whole seconds rounded down, so 287s.
  clock_.Advance(12500ms);
  SignInReply page = verify(Request("GET", code, user));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.kind, SignInReply::Kind::kHtml);
  EXPECT_NE(page.text.find("<div class=\"code\" id=\"code\">" + code + "</div>"),
            std::string::npos);
  EXPECT_NE(page.text.find(">" + user + "</span>"), std::string::npos);
  EXPECT_NE(page.text.find(">zelk:22</span>"), std::string::npos);
  EXPECT_NE(page.text.find(">287s</span>"), std::string::npos);

  // A template error that reaches Verify gives a plain text 500 without the cause, and the audit
  // event records that loading failed.
  SignInReply broken =
      flow.Verify(Request("GET", code, user),
                  std::unexpected(Error("failed to load verify.html: gone")), PeerSender());
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.text, "Internal server error");
  EXPECT_EQ(broken.audit.at(0).message, "Failed to load templates");

  // In total 312.5 seconds have passed, so the sign-in has expired and is answered with 410, not
  // 404.
  clock_.Advance(300s);
  EXPECT_EQ(verify(Request("GET", code, user)).status, 410);
}

TEST_F(SignInVerify, PageEscapesWhatTheCallerSupplied) {
  SignInFlow flow = MakeFlow();
  // This name is accepted by Init because it has a colon and the right ending. The format check
  // does not keep markup out, so the page itself must escape.
  const std::string user = "<img src=x onerror=alert(1)>\"':x.kavo";
  SignInReply init =
      flow.Init(JSON({{"username", user}, {"server_addr", "zelk:22"}}), kHost, kClient);
  ASSERT_EQ(init.status, 200);
  const std::string code = init.json["code"];
  SignInReply page = flow.Verify(Request("GET", code, user), Loaded(), PeerSender());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.text.find("<img"), std::string::npos);
  // Quotes are escaped as well as angle brackets, because the value could otherwise end an
  // attribute it stands in.
  EXPECT_NE(page.text.find("&lt;img src=x onerror=alert(1)&gt;&quot;&apos;:x.kavo"),
            std::string::npos);

  // The error page takes its message as plain text and escapes it too, so callers must not pass
  // markup.
  const std::string error_page = renderErrorPage("<b>\"x\"</b>");
  EXPECT_NE(error_page.find("&lt;b&gt;&quot;x&quot;&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(error_page.find("<title>Authentication Error</title>"), std::string::npos);
  EXPECT_NE(error_page.find("❌ Authentication Error"), std::string::npos);
  EXPECT_NE(error_page.find("Return to QOR-99"), std::string::npos);
}

TEST_F(SignInVerify, MasterSecretApproval) {
  SignInFlow flow = MakeFlow();
  SimulatedZelkServer peer;
  const std::string code = Open(flow, peer.address());
  const std::string user = TheOwner().username;
  // The code and the user stay the same for every post, so all attempts work on one sign-in and
  // each failure must leave it usable.
  auto post = [&](std::string body) {
    return flow.Verify(Request("POST", code, user, body), Loaded(), PeerSender());
  };

  // Seven characters, one under the minimum of 8.
  SignInReply short_secret = post(JSON({{"master_secret", "1234abc"}}));
  EXPECT_EQ(short_secret.status, 400);
  EXPECT_EQ(short_secret.json,
            json::Value({{"success", false}, {"error", "secret must be at least 8 characters"}}));
  EXPECT_EQ(post("{").json, json::Value({{"error", "Invalid request format"}}));

  // The passphrase is right and only the secret is wrong, so the derived identity differs from the
  // one the sign-in was opened for.
  SignInReply stranger = post(
      JSON({{"master_secret", "someone else's secret"}, {"passphrase", std::string(kPassphrase)}}));
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.json,
            json::Value({{"success", false}, {"error", "Identity proof does not match username"}}));
  EXPECT_EQ(stranger.audit.at(0).message, "Identity proof mismatch");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(flow.Status(code).json["status"], "pending");

  peer.set_answer(SimulatedZelkServer::Answer::k500);
  SignInReply failed = post(
      JSON({{"master_secret", std::string(kSecret)}, {"passphrase", std::string(kPassphrase)}}));
  // Approval by master secret reports a failed callback as an error and stores no result, unlike
  // approval by proof, which answers 200 and leaves a result to poll. The claim is released, so a
  // new attempt is possible.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json,
            json::Value({{"success", false},
                         {"error", "Failed to notify ZELK server. Please try again."}}));
  EXPECT_EQ(flow.Status(code).json["status"], "pending");  // the user may try again

  peer.set_answer(SimulatedZelkServer::Answer::k200);
  SignInReply approved = post(
      JSON({{"master_secret", std::string(kSecret)}, {"passphrase", std::string(kPassphrase)}}));
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.json,
            json::Value({{"success", true},
                         {"message", "Authentication successful! You can close this window."}}));
  std::vector<SimulatedZelkServer::Request> callbacks = peer.requests();
  // One request from the attempt answered with 500 and one from the successful attempt, which is
  // the one read below.
  ASSERT_EQ(callbacks.size(), 2u);
  json::Value sent = json::Value::parse(callbacks[1].body);
  EXPECT_EQ(sent["code"], code);
  EXPECT_EQ(sent["success"], true);
  EXPECT_EQ(sent["username"], user);
  // The pepper is 64 lower-case hex digits. Its value is not compared, only its form.
  EXPECT_TRUE(std::regex_match(sent["pepper"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  std::vector<std::string> messages;
  for (const AuditEvent& event : approved.audit) {
    messages.push_back(event.message);
    // Neither the pepper nor the typed secret may appear in any audit detail. The events may name
    // the user and a count, as checked below.
    EXPECT_EQ(event.details.find(sent["pepper"].get<std::string>()), std::string::npos);
    EXPECT_EQ(event.details.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Knock words derived", "Auth completed successfully"}));
  EXPECT_EQ(approved.audit[0].details, "user=" + user + ", count=12");
  EXPECT_EQ(flow.Store().Size(), 0u);
}

// --- Templates ------------------------------------------------------------------------------

TEST(SignInTemplates, LoadFromTheDevelopmentDirectoryOrFail) {
  // The process id in the name keeps test runs that go on at the same time from sharing a
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qor99-templates-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The prefix ends in a slash, like the other directory prefix used at the end of this test.
  const std::string prefix = dir.string() + "/";
  // With the second argument true the file is read from the directory, which is still empty here.
  // With false it comes from the given files, and an empty set gives the fixed message below.
  Result<Templates> missing = LoadTemplatesFrom({}, true, prefix);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to load verify.html: "));
  EXPECT_EQ(LoadTemplatesFrom({}, false, prefix).error().Message(),
            "failed to load verify.html: file does not exist");

  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before it is loaded. Triple braces usually mean output without escaping, and the loader
  // refuses them.
  std::ofstream(dir / "verify.html") << "<p>{{{User}}}</p>";
  EXPECT_FALSE(LoadTemplatesFrom({}, true, prefix).has_value());
  // Opening the file again empties it first. Sections are refused too, here one that is closed by
  // a plain paragraph tag.
  std::ofstream(dir / "verify.html") << "<p>{{#User}}</p>";
  EXPECT_FALSE(LoadTemplatesFrom({}, true, prefix).has_value());
  std::ofstream(dir / "verify.html") << "<p id=\"username\">{{User}}</p>";
  Result<Templates> loaded = LoadTemplatesFrom({}, true, prefix);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  VerifyPageValues values;
  values.user = "a&b";
  // The ampersand comes out escaped, so the plain double-brace form escapes its value.
  EXPECT_EQ(loaded->RenderVerify(values), "<p id=\"username\">a&amp;b</p>");
  std::filesystem::remove_all(dir);

  // Once per process: the first outcome stays.
  const Result<const Templates*>& first = loadTemplates(embedded::FrontendFiles(), false, "");
  ASSERT_TRUE(first.has_value());
  // The addresses are compared, not the contents: the second call names a directory that should
  // not exist and still gets the very same object, so its arguments were ignored.
  EXPECT_EQ(&loadTemplates({}, true, "/nonexistent/"), &first);
}

}  // namespace
}  // namespace qor99::signin
