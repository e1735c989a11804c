// Sign-in approval of ZELK servers against the built program: a simulated
// ZELK server on loopback opens sign-ins, receives the callbacks or polls,
// and the tests approve as the verification page does (with the owner's
// base proof) or with the master secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "support.h"
#include "support/sample_identities.h"
#include "support/zelk_peer.h"
#include "web_program.h"
#include "wordlists/wordlists.h"

namespace qor99::web {
namespace {

using qor99::testing::SimulatedZelkServer;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDirectory;
using testing::WebProgram;

constexpr std::string_view kSecret = "correct horse battery";
constexpr std::string_view kPassphrase = "staple";
// Has the 64 characters an approval asks for; RefusedRequests sends 62 and is turned away. The
// approvals here succeed with this filler, so it is the base proof that decides them.
const std::string kPageProof(64, 'a');

// The owner's base proof and user identity 7 (mnemonic path), computed once.
const test_support::MnemonicOwner& TheOwner() {
  // Derived on the first call and shared by the tests of this process, which therefore agree on
  // one username and base proof.
  static const test_support::MnemonicOwner owner =
      test_support::SampleOwner(kSecret, kPassphrase, 7);
  return owner;
}

// Builds an object whose values are all strings. Starting from an explicit object keeps an empty
// list as {} instead of null, and a repeated key keeps its last value.
std::string JSON(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value value = json::Value::object();
  for (const auto& [key, text] : members) value[key] = text;
  return json::Marshal(value);
}

// A body that is not JSON gives a discarded value instead of an exception from the parse.
json::Value Parse(const std::string& body) { return json::Value::parse(body, nullptr, false); }

// Starts a separate program for each test, with its own port and working directory, so audit
// lines, pending sign-ins and client limits do not carry over from one test to the next.
class SignInProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Derives the owner before the program starts, so the first use inside a test does not pay for
    // it.
    TheOwner();
    port_ = testing::FreePort();
    program_ =
        std::make_unique<WebProgram>(QOR99_PROGRAM,
                                     std::vector<std::string>{"--web", "internal", "--listen",
                                                              "127.0.0.1:" + std::to_string(port_)},
                                     work_.path(), port_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can take a started
    // program for granted.
    ASSERT_TRUE(program_->running()) << program_->Err();
  }

  httplib::Result Post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    // Each request gets a new client and so a new connection, which also lets a test post from two
    // threads at once.
    httplib::Client client = program_->Client();
    return client.Post(path, headers, body, "application/json");
  }
  httplib::Result Get(const std::string& path) { return program_->Client().Get(path); }

  // Opens a sign-in for the owner's identity with `peer` as the ZELK server.
  std::string Init(const SimulatedZelkServer& peer) {
    httplib::Result reply = Post("/api/auth/init", JSON({{"username", TheOwner().username},
                                                         {"server_addr", peer.address()},
                                                         {"server_id", "zelk-7"}}));
    // The ASSERT macros cannot be used in a function that returns a value. A missing reply is
    // therefore reported here, and the empty code makes the caller's later checks fail.
    EXPECT_TRUE(reply);
    if (!reply) return "";
    EXPECT_EQ(reply->status, 200) << reply->body;
    return Parse(reply->body).value("code", "");
  }

  // Varies just the code and the base proof; the other members stay valid, so a refusal comes from
  // one of these two or from the state of the sign-in.
  httplib::Result Approve(const std::string& code, const std::string& base_proof) {
    return Post("/api/auth/approve", JSON({{"code", code},
                                           {"proof", kPageProof},
                                           {"username", TheOwner().username},
                                           {"fingerprint", "0123456789abcdef"},
                                           {"base_proof", base_proof}}));
  }

  // Looking at the status does not use anything up. Without a reply it returns an empty string,
  // which matches none of the states the tests expect.
  std::string Status(const std::string& code) {
    httplib::Result reply = Get("/api/auth/status?code=" + code);
    return reply ? Parse(reply->body).value("status", "") : "";
  }
  // Asks for the result as a polling server would. This is not a plain read: an approved result is
  // handed out once, and the next call gets "expired".
  std::string Collect(const std::string& code) {
    httplib::Result reply = Get("/api/auth/result?code=" + code);
    return reply ? Parse(reply->body).value("status", "") : "";
  }

  std::vector<std::string> AuditLines() const {
    std::ifstream in(work_.path() / "log" / "qor99" / "audit.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  // Nothing the program wrote anywhere carries a credential.
  void ExpectNoSecretsWritten() const {
    // Reads the raw log and not AuditLines, so the part cut off there is searched as well. A log
    // that does not exist counts as empty text.
    std::ifstream in(work_.path() / "log" / "qor99" / "audit.log");
    std::string audit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& text : {audit, program_->Out(), program_->Err()}) {
      EXPECT_THAT(text, Not(HasSubstr(TheOwner().base_proof)));
      EXPECT_THAT(text, Not(HasSubstr(std::string(kSecret))));
      EXPECT_THAT(text, Not(HasSubstr(kPageProof)));
    }
  }

  // Declared before program_ and so destroyed after it: the program ends before its working
  // directory goes.
  TempDirectory work_;
  int port_ = 0;
  std::unique_ptr<WebProgram> program_;
};

// Follows the normal path from init over the page to the approval, and compares the callback and
// the replies as exact text, including member order and the final newline.
TEST_F(SignInProgramTest, PageThenApprovalWithBaseProofCallsBackOnce) {
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::k200);
  httplib::Result init = Post(
      "/api/auth/init", JSON({{"username", TheOwner().username}, {"server_addr", peer.address()}}));
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200) << init->body;
  json::Value opened = Parse(init->body);
  const std::string code = opened.value("code", "");
  ASSERT_EQ(code.size(), 64u);
  EXPECT_EQ(opened.value("expires_in", 0), 300);
  // The link uses the host the ZELK server reached us by, the username as a query value.
  const std::string verify_path = "/verify/" + code + "?user=" + [] {
    // Escaping the colon alone is enough here, as the rest of a username is letters, dots and
    // hyphens. For example, "ada.lovelace:apple-banana.kavo" becomes
    // "ada.lovelace%3Aapple-banana.kavo".
    std::string escaped;
    for (char c : TheOwner().username) escaped += c == ':' ? std::string("%3A") : std::string(1, c);
    return escaped;
  }();
  EXPECT_EQ(opened.value("verify_url", ""),
            "http://127.0.0.1:" + std::to_string(port_) + verify_path);

  httplib::Result page = Get(verify_path);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->get_header_value("Content-Type"), StartsWith("text/html"));
  EXPECT_THAT(page->body, AllOf(HasSubstr(code), HasSubstr(TheOwner().username)));

  httplib::Result approved = Approve(code, TheOwner().base_proof);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200) << approved->body;
  EXPECT_EQ(approved->body, R"({"success":true,"message":"Authentication successful"})"
                            "\n");
  std::vector<SimulatedZelkServer::Request> calls = peer.WaitForRequests(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/auth-callback/" + code);
  EXPECT_EQ(calls[0].content_type, "application/json");
  // The exact match also shows that an approval by base proof sends just these three members; one
  // by master secret adds a pepper.
  EXPECT_EQ(calls[0].body, R"({"code":")" + code + R"(","success":true,"username":")" +
                               TheOwner().username + R"("})");
  // Once the callback is delivered nothing is left to poll for, so the code reads as expired
  // although it was approved.
  EXPECT_EQ(Status(code), "expired");
  EXPECT_THAT(AuditLines(), Contains(StartsWith("API_AUTH_APPROVE: Auth approved with callback")));
  ExpectNoSecretsWritten();
}

// The peer answers 204, which counts as a failed callback even though it is in the success range
// of HTTP. The approval then falls back to polling.
TEST_F(SignInProgramTest, FailedCallbackLeavesOneResultForThePoller) {
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::k204);
  const std::string code = Init(peer);
  // Asking for the result while the sign-in is pending does not use it up.
  EXPECT_EQ(Collect(code), "pending");
  httplib::Result approved = Approve(code, TheOwner().base_proof);
  ASSERT_TRUE(approved);
  EXPECT_EQ(Parse(approved->body).value("message", ""),
            "Authentication successful (callback pending)");
  EXPECT_EQ(peer.WaitForRequests(1).size(), 1u);
  // Fetched directly and not through Collect, because the result can be read once and the whole
  // body is to be compared.
  httplib::Result result = Get("/api/auth/result?code=" + code);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body,
            R"({"status":"approved","success":true,"username":")" + TheOwner().username + "\"}\n");
  EXPECT_EQ(Collect(code), "expired");
  EXPECT_EQ(Status(code), "expired");
}

TEST_F(SignInProgramTest, ApprovalWithoutTheOwnersBaseProofIsRefusedAndStaysPending) {
  SimulatedZelkServer peer;
  const std::string code = Init(peer);
  // Covers a proof of the right length but of someone else, an empty one and a malformed one. All
  // three get the same answer, so a caller does not learn what was wrong. They also stay below the
  // five wrong approvals that end a sign-in.
  for (const std::string& base_proof : {std::string(64, '7'), std::string(), std::string("xyz")}) {
    httplib::Result refused = Approve(code, base_proof);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "{\"error\":\"Identity proof does not match username\"}\n");
  }
  // Another username than the sign-in's.
  httplib::Result other =
      Post("/api/auth/approve", JSON({{"code", code},
                                      {"proof", kPageProof},
                                      {"username", "ada.lovelace:apple-banana.kavo"},
                                      {"base_proof", TheOwner().base_proof}}));
  // The base proof is the owner's here, so the refusal comes from the username not being the one
  // the sign-in was opened for.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(other->body, "{\"error\":\"Username mismatch\"}\n");
  EXPECT_EQ(Status(code), "pending");
  // None of the refused approvals may have led to a callback.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_THAT(AuditLines(), Contains(StartsWith("API_AUTH_ERROR: Identity proof mismatch")));
  ExpectNoSecretsWritten();
}

TEST_F(SignInProgramTest, RefusedRequests) {
  const std::string user = TheOwner().username;
  // One byte over the limit of 256 that the error texts name.
  const std::string long_text(257, 'a');
  // One request and the status and error text it must get. An empty header list sends what the
  // client adds by itself.
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string error;
  };
  // Each case breaks one rule and keeps the members checked before it valid, so the table also
  // fixes the order of the checks. With the unknown code "c", for instance, a proof of 62
  // characters gets 400 and one of 64 gets 404, so the length is checked before the code is looked
  // up.
  const std::vector<Case> cases = {
      {"POST", "/api/auth/init", "[]", {}, 400, "Invalid request format"},
      {"POST",
       "/api/auth/init",
       JSON({{"server_addr", "zelk:22"}}),
       {},
       400,
       "Username is required"},
      {"POST",
       "/api/auth/init",
       JSON({{"username", long_text + ":a.kavo"}, {"server_addr", "z"}}),
       {},
       400,
       "Username must be at most 256 bytes"},
      {"POST",
       "/api/auth/init",
       JSON({{"username", "ada.lovelace:a-b.KAVO"}, {"server_addr", "z"}}),
       {},
       400,
       "Username must be in format: firstname.lastname:word1-word2-word3.kavo"},
      {"POST", "/api/auth/init", JSON({{"username", user}}), {}, 400, "Server address is required"},
      {"POST",
       "/api/auth/init",
       JSON({{"username", user}, {"server_addr", long_text}}),
       {},
       400,
       "Server address must be at most 256 bytes"},
      {"POST",
       "/api/auth/init",
       JSON({{"username", user}, {"server_addr", "zelk.lan:22/evil"}}),
       {},
       400,
       "Invalid server address"},
      {"POST",
       "/api/auth/init",
       JSON({{"username", user}, {"server_addr", "me@evil.example"}}),
       {},
       400,
       "Invalid server address"},
      {"POST",
       "/api/auth/init",
       JSON({{"username", user}, {"server_addr", "zelk"}, {"server_id", long_text}}),
       {},
       400,
       "Server ID must be at most 256 bytes"},
      {"POST",
       "/api/auth/init",
       JSON({{"username", user}, {"server_addr", "zelk"}}),
       {{"Host", "evil.example/\"><script>"}},
       400,
       "Invalid Host header"},
      {"GET", "/api/auth/init", "", {}, 405, "Method not allowed"},
      {"DELETE", "/api/auth/approve", "", {}, 405, "Method not allowed"},
      {"GET", "/api/auth/status", "", {}, 400, "Missing code parameter"},
      {"GET", "/api/auth/result", "", {}, 400, "Missing code parameter"},
      {"POST", "/api/auth/cancel", "{}", {}, 400, "Missing code"},
      {"POST",
       "/api/auth/approve",
       JSON({{"code", "c"}, {"proof", std::string(62, 'a')}, {"username", user}}),
       {},
       400,
       "Invalid proof length"},
      {"POST",
       "/api/auth/approve",
       JSON({{"code", "c"}, {"proof", kPageProof}, {"username", user}}),
       {},
       404,
       "Invalid or expired code"},
      {"POST", "/api/auth/pepper", JSON({{"proof", kPageProof}}), {}, 401, "Unauthorized"},
      {"GET", "/verify/", "", {}, 400, "Missing authentication code"},
      {"GET", "/verify/abc", "", {}, 400, "Missing username parameter"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all of them run through the same checks.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Built by hand because the Post and Get helpers cannot send DELETE, and the table supplies
    // the method and the headers.
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    request.headers = c.headers;
    if (!c.body.empty()) request.set_header("Content-Type", "application/json");
    httplib::Client client = program_->Client();
    httplib::Result reply = client.send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(Parse(reply->body).value("error", ""), c.error) << reply->body;
  }
}

TEST_F(SignInProgramTest, CancelAndTheVerificationPageRefusals) {
  SimulatedZelkServer peer;
  const std::string code = Init(peer);
  httplib::Result unknown = Post("/api/auth/cancel", JSON({{"code", std::string(64, 'f')}}));
  ASSERT_TRUE(unknown);
  // Cancelling an unknown code answers the same as cancelling a real one below, so the reply does
  // not tell whether a code exists.
  EXPECT_EQ(unknown->body, "{\"success\":true}\n");

  httplib::Client client = program_->Client();
  // The same method gets 405 for a known code and 404 for an unknown one, so the code is looked up
  // before the method is checked. The username "x" is wrong as well, yet the answer is 405 and not
  // 403, so the method comes before the username.
  httplib::Result put_known = client.Put("/verify/" + code + "?user=x", "{}", "application/json");
  ASSERT_TRUE(put_known);
  EXPECT_EQ(put_known->status, 405);
  EXPECT_EQ(put_known->body, "Method not allowed\n");
  httplib::Result put_unknown =
      client.Put("/verify/" + std::string(64, 'f') + "?user=x", "{}", "application/json");
  ASSERT_TRUE(put_unknown);
  EXPECT_EQ(put_unknown->status, 404);
  EXPECT_THAT(put_unknown->body, HasSubstr("Invalid or expired authentication code"));
  httplib::Result wrong_user = Get("/verify/" + code + "?user=someone.else:a-b.kavo");
  ASSERT_TRUE(wrong_user);
  EXPECT_EQ(wrong_user->status, 403);
  EXPECT_THAT(wrong_user->body, HasSubstr("Username mismatch"));

  httplib::Result cancelled = Post("/api/auth/cancel", JSON({{"code", code}}));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->body, "{\"success\":true}\n");
  // A cancelled sign-in reads the same as one that ran out or was completed.
  EXPECT_EQ(Status(code), "expired");
  EXPECT_THAT(AuditLines(), Contains(StartsWith("API_AUTH_CANCEL: Auth cancelled via API")));
}

TEST_F(SignInProgramTest, OneClientCannotOpenMoreThanItsShare) {
  SimulatedZelkServer peer;
  httplib::Client client = program_->Client();
  // Sends all requests over one kept connection, so the loop does not open a thousand of them.
  client.set_keep_alive(true);
  // Without this, small requests on a kept connection can be held back by the delay that TCP uses
  // to gather data.
  client.set_tcp_nodelay(true);
  const std::string body =
      JSON({{"username", TheOwner().username}, {"server_addr", peer.address()}});
  int opened = 0;
  int refused = 0;
  // Goes far past the share: of 1001 attempts 32 may succeed, which leaves 969 to be refused.
  for (int i = 0; i < 1001; ++i) {
    httplib::Result reply = client.Post("/api/auth/init", body, "application/json");
    ASSERT_TRUE(reply);
    if (reply->status == 200) ++opened;
    // Its inits are rate limited, and its pending sign-ins capped.
    if (reply->status == 429) {
      ++refused;
      EXPECT_EQ(reply->body, "{\"error\":\"Too many requests, try again later\"}\n");
    }
    if (reply->status == 503) {
      ++refused;
      EXPECT_EQ(reply->body, "{\"error\":\"Too many pending sign-ins\"}\n");
    }
  }
  // Both limits are in force, and which of them refuses a given attempt is left open. The exact
  // totals matter: a reply with a status other than 200, 429 or 503 would be counted in neither
  // and make the second check fail.
  EXPECT_EQ(opened, 32);
  EXPECT_EQ(refused, 1001 - 32);
}

TEST_F(SignInProgramTest, HangingPeerIsGivenUpAndTheResultWaitsForThePoller) {
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::kHang);
  const std::string code = Init(peer);
  // Runs on its own thread because the approval does not answer until the callback is given up.
  // The lambda borrows the test's locals; that holds even if an ASSERT leaves early, as the future
  // waits for its thread when destroyed and goes before them.
  auto first = std::async(std::launch::async, [&] { return Approve(code, TheOwner().base_proof); });
  // The first approval's callback is under way: a second one must not call again.
  ASSERT_EQ(peer.WaitForRequests(1).size(), 1u);
  httplib::Result second = Approve(code, TheOwner().base_proof);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "{\"error\":\"Approval already in progress\"}\n");

  // The hanging peer holds the approval only until the callback's limit.
  httplib::Result approved = first.get();
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200);
  EXPECT_EQ(Parse(approved->body).value("message", ""),
            "Authentication successful (callback pending)");
  // Still one request after both approvals have been answered, so the refused one did not call and
  // the one that timed out was not tried again.
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(Collect(code), "approved");
  EXPECT_THAT(AuditLines(),
              Contains(AllOf(StartsWith("API_AUTH_ERROR: Callback to ZELK server failed"),
                             HasSubstr("timed out"))));
}

// An approval whose callback failed is still the one approval of its code:
// approving again, by proof or with the master secret, answers 409 and calls
// nobody, and the result stays for the poller.
TEST_F(SignInProgramTest, ApprovingAgainAfterAFailedCallbackSendsNothing) {
  SimulatedZelkServer peer(SimulatedZelkServer::Answer::k500);
  const std::string code = Init(peer);
  httplib::Result first = Approve(code, TheOwner().base_proof);
  ASSERT_TRUE(first);
  EXPECT_EQ(Parse(first->body).value("message", ""),
            "Authentication successful (callback pending)");
  EXPECT_EQ(peer.WaitForRequests(1).size(), 1u);

  // Asks twice to show that a refusal does not itself change the state of the sign-in.
  for (int again = 0; again < 2; ++again) {
    httplib::Result refused = Approve(code, TheOwner().base_proof);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body, "{\"error\":\"Sign-in already approved\"}\n");
  }
  // The secret and passphrase are the right ones, so the 409 comes from the earlier approval and
  // not from the credentials. This route also adds "success":false to its errors.
  httplib::Result by_secret = Post(
      "/verify/" + code + "?user=" + TheOwner().username,
      JSON({{"master_secret", std::string(kSecret)}, {"passphrase", std::string(kPassphrase)}}));
  ASSERT_TRUE(by_secret);
  EXPECT_EQ(by_secret->status, 409);
  EXPECT_EQ(by_secret->body, "{\"success\":false,\"error\":\"Sign-in already approved\"}\n");

  EXPECT_EQ(peer.requests().size(), 1u);
  // The result is still there after three refusals, so none of them used it up.
  EXPECT_EQ(Collect(code), "approved");
  ExpectNoSecretsWritten();
}

TEST_F(SignInProgramTest, MasterSecretApproval) {
  SimulatedZelkServer peer;
  const std::string code = Init(peer);
  const std::string target = "/verify/" + code + "?user=" + TheOwner().username;
  // Seven characters are turned away with 400, before the question of whose secret it is; the next
  // request is accepted in form and gets 403.
  httplib::Result short_secret = Post(target, JSON({{"master_secret", "seven77"}}));
  ASSERT_TRUE(short_secret);
  EXPECT_EQ(short_secret->status, 400);
  // The default is true, so a reply without the member fails the check as well.
  EXPECT_EQ(Parse(short_secret->body).value("success", true), false);
  EXPECT_THAT(Parse(short_secret->body).value("error", ""), Not(::testing::IsEmpty()));

  httplib::Result other_person =
      Post(target, JSON({{"master_secret", "someone else entirely"}, {"passphrase", ""}}));
  ASSERT_TRUE(other_person);
  EXPECT_EQ(other_person->status, 403);
  EXPECT_EQ(other_person->body,
            R"({"success":false,"error":"Identity proof does not match username"})"
            "\n");
  // A wrong secret leaves the sign-in open and calls nobody, so the owner can still approve the
  // same code below.
  EXPECT_EQ(Status(code), "pending");
  EXPECT_TRUE(peer.requests().empty());

  httplib::Result approved = Post(target, JSON({{"master_secret", std::string(kSecret)},
                                                {"passphrase", std::string(kPassphrase)}}));
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200) << approved->body;
  EXPECT_EQ(Parse(approved->body).value("message", ""),
            "Authentication successful! You can close this window.");
  std::vector<SimulatedZelkServer::Request> calls = peer.WaitForRequests(1);
  ASSERT_EQ(calls.size(), 1u);
  // Parsed and not compared as text, because the test does not know the pepper's value and checks
  // its length alone.
  json::Value callback = Parse(calls[0].body);
  EXPECT_EQ(callback.value("code", ""), code);
  EXPECT_EQ(callback.value("username", ""), TheOwner().username);
  EXPECT_EQ(callback.value("pepper", "").size(), 64u);
  EXPECT_EQ(Status(code), "expired");
  ExpectNoSecretsWritten();
}

// The token is what gets these requests as far as the proof; RefusedRequests shows the same
// endpoint answering 401 without it.
TEST_F(SignInProgramTest, PepperEndpointChecksTheProofAndDerivesNothing) {
  const std::string token = program_->Token();
  ASSERT_EQ(token.size(), 64u);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Goes from a body that is no object, over a missing and a malformed proof, to a well-formed
  // one. Even that last one gets 501, so no request here ever receives a pepper.
  for (const Case& c : std::vector<Case>{
           {"[1]", 400, "{\"error\":\"Invalid request format\"}\n"},
           {"{}", 400, "{\"error\":\"Missing proof\"}\n"},
           {JSON({{"proof", "zz"}}), 400, "{\"error\":\"Invalid proof format\"}\n"},
           {JSON({{"proof", kPageProof}}), 501,
            "{\"message\":\"Pepper derivation requires additional implementation\"}\n"},
       }) {
    httplib::Result reply = Post("/api/auth/pepper?token=" + token, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.reply);
  }
  EXPECT_THAT(AuditLines(), Contains(StartsWith("API_AUTH_PEPPER: Pepper derivation requested")));
}

}  // namespace
}  // namespace qor99::web
