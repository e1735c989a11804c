// The web service of the built program, seen from outside: started as
// `qor99 --web internal --listen 127.0.0.1:<port>` in a temporary working
// directory and driven over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "common/unicode.h"
#include "engine/bip39.h"
#include "engine/identity.h"
#include "engine/identity_json.h"
#include "engine/mnemonic.h"
#include "support.h"
#include "web_program.h"
#include "wordlists/wordlists.h"

namespace qor99::web {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDirectory;
using testing::WebProgram;

// These are 64 hex digits, so they decode to 32 bytes. Dropping the first digit leaves 63, which
// fails the length check. Putting a `g` after those 63 restores the length, so that the format
// check is what fails.
const std::string kSomeProof = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One running service per test, in its own directory.
class WebProgramTest : public ::testing::Test {
 protected:
  // Picks a free port, starts the program with the fixed flags followed by `extra`, and keeps its
  // token for the later requests. It may be called again within a test, but make_unique builds the
  // new program before the old object is destroyed, so a test that restarts calls Stop() first.
  void Start(std::vector<std::string> extra = {}) {
    port_ = testing::FreePort();
    std::vector<std::string> args = {"--web", "internal", "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<WebProgram>(QOR99_PROGRAM, args, work_.path(), port_);
    // The program's standard error goes into the failure message, so a start that fails shows its
    // own reason.
    ASSERT_TRUE(program_->running()) << program_->Err();
    token_ = program_->Token();
    // The tests cut the token at position 63 and look at its last digit, so its length is settled
    // here.
    ASSERT_EQ(token_.size(), 64u) << program_->Err();
  }

  // Uses a new client for each request, so no connection or header carries over from one call to
  // the next. The result is false when no HTTP reply came back, which is why callers assert on it
  // before they read status or body.
  httplib::Result Post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    httplib::Client client = program_->Client();
    return client.Post(path, headers, body, "application/json");
  }
  // With the token in the query.
  httplib::Result PostWithToken(const std::string& path, const std::string& body) {
    // The query is appended as it stands, so `path` must not have one of its own.
    return Post(path + "?token=" + token_, body);
  }

  // Reads the log again on each call, so it shows what has been written up to that moment. The
  // path is the default place under the working directory; a service started with --data-dir
  // writes elsewhere.
  std::vector<std::string> AuditLines() const {
    std::ifstream in(work_.path() / "log" / "qor99" / "audit.log");
    std::vector<std::string> lines;
    // Cuts each line after its first "] ", which removes the part that varies from run to run and
    // leaves text that can be compared exactly. A line is expected to contain that separator.
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  // Declared before program_ so that it is destroyed after it: members go in reverse order, and
  // the program object is gone before its working directory is.
  TempDirectory work_;
  // Tests that build their own WebProgram store their port here too.
  int port_ = 0;
  std::unique_ptr<WebProgram> program_;
  // The token of the program last started through Start(); a restart overwrites it, and it stays
  // empty in tests that don't use Start().
  std::string token_;
};

// Returns the permission bits together with set-user-ID, set-group-ID and sticky, without the file
// type. A comparison with 0700 therefore also demands that none of those three is set. If stat
// fails, the test is marked as failed and the zeroed struct gives 0.
mode_t Mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The message goes in without escaping, so it must not contain quotes or backslashes. Replies are
// compared byte by byte, hence the closing line feed.
std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }
// The order of the members counts here as well, because the whole text is compared. These replies
// come with status 200, so `success` is what tells a client that the request failed.
std::string OlderError(const std::string& message) {
  return "{\"success\":false,\"error\":\"" + message + "\"}\n";
}

// The mnemonic in a {"result": ...} reply.
std::string ResultOf(const httplib::Result& reply) {
  // The reply is dereferenced unchecked, so the caller has to assert on it first.
  json::Reader body(reply->body);
  return body.String("result");
}

TEST_F(WebProgramTest, StartsWithAFreshTokenItsLinesAndAPrivateAuditLog) {
  Start();
  const std::string err = program_->Err();
  // The line feed directly after the digits makes this exactly 64 of them, not at least 64.
  EXPECT_TRUE(std::regex_search(err, std::regex("🔐 Access token: [0-9a-f]{64}\n")));
  EXPECT_THAT(err, HasSubstr("📋 Save this token - you'll need it for API access\n"));
  EXPECT_THAT(program_->Out(), HasSubstr("      • http://127.0.0.1:" + std::to_string(port_) +
                                         "/?token=" + token_ + "\n"));
  EXPECT_THAT(program_->Out(),
              HasSubstr("🚀 Starting HTTP server on 127.0.0.1:" + std::to_string(port_) + "\n"));
  // Where the files are, as absolute paths.
  const std::string base = std::filesystem::canonical(work_.path()).string();
  // The expected paths start from the canonical directory, with symbolic links resolved, since the
  // temporary directory may itself lie behind a link.
  EXPECT_THAT(err, HasSubstr("📋 Audit log: " + base + "/log/qor99/audit.log\n"));
  EXPECT_THAT(err, HasSubstr("📋 Token database: " + base + "/data/qor99/tokens.json\n"));
  EXPECT_THAT(err, HasSubstr("📋 Identity files: " + base + "/data/identities/\n"));

  // Both directory levels are checked, because the program creates the outer one too.
  EXPECT_EQ(Mode(work_.path() / "log"), 0700u);
  EXPECT_EQ(Mode(work_.path() / "log" / "qor99"), 0700u);
  EXPECT_EQ(Mode(work_.path() / "log" / "qor99" / "audit.log"), 0600u);
  // ElementsAre describes the whole log: before any request there is exactly one line. `external=`
  // ends empty because no external URL was given.
  EXPECT_THAT(AuditLines(),
              ElementsAre("WEB_SERVER_START: QOR-99 web server starting - addr=127.0.0.1:" +
                          std::to_string(port_) + ", mode=internal, external="));

  // A second start has a token of its own.
  TempDirectory other;
  // The first program is still running, so the second needs a port and a directory of its own.
  // With a shared directory the comparison of tokens would say less.
  int other_port = testing::FreePort();
  WebProgram second(QOR99_PROGRAM,
                    {"--web", "internal", "--listen", "127.0.0.1:" + std::to_string(other_port)},
                    other.path(), other_port);
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.Token().size(), 64u);
  EXPECT_NE(second.Token(), token_);
}

TEST_F(WebProgramTest, TheTokenGuardAndItsAuditLines) {
  Start();
  // A complete and valid request, so that a refusal can come from the token alone: with the right
  // token the same body gets 200.
  const std::string body = "{\"proof\":\"" + kSomeProof + "\",\"mode\":0,\"wordCount\":9}";
  struct Case {
    const char* what;
    std::string query;
    httplib::Headers headers;
    int status;
  };
  // The cases fix which token counts. An empty query token lets the header decide, but a wrong one
  // is refused even beside a right header. The near misses are a token with its last digit missing
  // and one with its last digit changed; the replacement is 1 if that digit is 0 and 0 otherwise,
  // so it is sure to differ.
  const std::vector<Case> cases = {
      {"query", "?token=" + token_, {}, 200},
      {"header", "", {{"X-Access-Token", token_}}, 200},
      {"empty query, right header", "?token=", {{"X-Access-Token", token_}}, 200},
      {"wrong query, right header",
       "?token=" + std::string(64, '0'),
       {{"X-Access-Token", token_}},
       401},
      {"prefix", "?token=" + token_.substr(0, 63), {}, 401},
      {"last byte", "?token=" + token_.substr(0, 63) + (token_.back() == '0' ? "1" : "0"), {}, 401},
      {"none", "", {}, 401},
  };
  for (const Case& c : cases) {
    auto reply = Post("/api/generate-with-proof" + c.query, body, c.headers);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(reply->body, "{\"error\":\"Unauthorized\"}\n") << c.what;
    }
  }
  // The token comes before the method.
  httplib::Client client = program_->Client();
  auto get = client.Get("/api/generate-with-proof");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 401);
  // With the token the same GET gets as far as the method check, so the status changes from 401 to
  // 405.
  auto get_with_token = client.Get("/api/generate-with-proof?token=" + token_);
  ASSERT_TRUE(get_with_token);
  EXPECT_EQ(get_with_token->status, 405);
  EXPECT_EQ(get_with_token->body, "{\"error\":\"Method not allowed\"}\n");

  // Four of the POST cases are refused (wrong query, prefix, last byte, none), and then the GET
  // without a token, which makes five lines in request order. The lines name the path without its
  // query, so the tokens that were tried do not appear in them.
  std::vector<std::string> refused;
  for (const std::string& line : AuditLines()) {
    if (line.ends_with("Status: 401")) refused.push_back(line);
  }
  EXPECT_THAT(refused,
              ElementsAre("API: POST /api/generate-with-proof from 127.0.0.1 - Status: 401",
                          "API: POST /api/generate-with-proof from 127.0.0.1 - Status: 401",
                          "API: POST /api/generate-with-proof from 127.0.0.1 - Status: 401",
                          "API: POST /api/generate-with-proof from 127.0.0.1 - Status: 401",
                          "API: GET /api/generate-with-proof from 127.0.0.1 - Status: 401"));
}

TEST_F(WebProgramTest, RoutesPageStaticFilesAndHealth) {
  Start();
  httplib::Client client = program_->Client();
  // An unknown path gives the same 404 with a token and without one, so the answer does not depend
  // on the guard.
  for (const std::string& path :
       {std::string("/index.html"), std::string("/x"), "/x?token=" + token_}) {
    auto reply = client.Get(path);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 404) << path;
    EXPECT_EQ(reply->body, "404 page not found\n") << path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // The client does not follow redirects, so the 301 and its target can be checked themselves.
  auto redirect = client.Get("/static");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/static/");
  // A path with a dot segment is not served directly; the client is sent to its cleaned form.
  auto unclean = client.Get("/static/./qor.css");
  ASSERT_TRUE(unclean);
  EXPECT_EQ(unclean->status, 301);
  EXPECT_EQ(unclean->get_header_value("Location"), "/static/qor.css");

  struct File {
    const char* path;
    const char* type;
  };
  // These requests carry no token, so static files are open. The page's template can be fetched
  // here too, but as text/plain, so a browser is not told to render it; the filled-in page comes
  // from "/".
  for (const File& file :
       {File{"/static/qor.css", "text/css"}, File{"/static/qor.js", "application/javascript"},
        File{"/static/console/proof.js", "application/javascript"},
        File{"/static/qor.html", "text/plain"}}) {
    auto reply = client.Get(file.path);
    ASSERT_TRUE(reply) << file.path;
    EXPECT_EQ(reply->status, 200) << file.path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), file.type) << file.path;
  }
  EXPECT_EQ(client.Get("/static/missing.css")->status, 404);

  // The page is the template with its placeholders replaced. Looking for any leftover "{{" also
  // catches a placeholder that the two checks before it don't name.
  auto page = client.Get("/?token=" + token_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("\"token\": \"" + token_ + "\""));
  EXPECT_THAT(page->body, HasSubstr("\"version\": \"2.0.0\""));
  EXPECT_THAT(page->body, Not(HasSubstr("{{")));
  // Unlike /static and /health, the page needs the token, because it contains it.
  EXPECT_EQ(client.Get("/")->status, 401);

  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
}

TEST_F(WebProgramTest, DevelopmentModeServesTheFrontEndFromDisk) {
  // The front-end directory is relative to the program's working directory, which is work_. Both
  // files are put there before the start.
  work_.Write("cmd/qor99/frontend/data.bin", "bytes");
  work_.Write("cmd/qor99/frontend/qor.html", "<p>{{TOKEN}}</p>");
  Start({"--dev"});
  EXPECT_THAT(program_->Out(),
              HasSubstr("   🛠️  DEVELOPMENT MODE - serving frontend from disk"));
  httplib::Client client = program_->Client();
  auto data = client.Get("/static/data.bin");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->body, "bytes");
  EXPECT_EQ(data->get_header_value("Content-Type"), "text/plain");
  // The previous test gets qor.css with 200 from a program without --dev. Here it is not on disk,
  // so the 404 shows that development mode does not fall back to the built-in files.
  EXPECT_EQ(client.Get("/static/qor.css")->status, 404);
  // A template from disk goes through the same token replacement as the built-in one.
  EXPECT_EQ(client.Get("/?token=" + token_)->body, "<p>" + token_ + "</p>");
}

TEST_F(WebProgramTest, GenerationRequestsAreRefusedInTheirReplyStyle) {
  Start();
  // One refused request with its exact answer. The table is run against a single service, so a
  // case must not leave anything behind that changes a later one.
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string reply;
  };
  // An object left open on purpose: each case that uses it appends its further members and the
  // closing brace.
  const std::string proof = "{\"proof\":\"" + kSomeProof + "\"";
  // Each case gets past the checks before the one it is meant for: JSON and types, then proof,
  // length, digits, mode and word count. A missing wordCount reads as 0. 5000000000 exceeds 32
  // bits, and its full value in the message shows it was not cut down. The space in "12345678 "
  // makes the secret more than digits, so mode and count are reached. Identity index 1000 passes
  // the wide range and fails the one for users, 1-999.
  const std::vector<Case> cases = {
      // Proof endpoints.
      {"/api/generate-with-proof", "", 400, ErrorBody("Invalid request")},
      {"/api/generate-with-proof", "{\"mode\":\"0\"}", 400, ErrorBody("Invalid request")},
      {"/api/generate-with-proof", "{}", 400, ErrorBody("Proof required")},
      {"/api/generate-with-proof", "{\"proof\":\"" + kSomeProof.substr(1) + "\"}", 400,
       ErrorBody("Invalid proof length")},
      {"/api/generate-with-proof", "{\"proof\":\"" + kSomeProof.substr(1) + "g\"}", 400,
       ErrorBody("Invalid proof format")},
      {"/api/generate-with-proof", proof + ",\"mode\":2,\"wordCount\":9}", 400,
       ErrorBody("Invalid mode")},
      {"/api/generate-with-proof", proof + ",\"mode\":0}", 400,
       ErrorBody("invalid QOR-99 word count: 0 (must be 9 to 99 in steps of 9)")},
      {"/api/generate-with-proof", proof + ",\"mode\":0,\"wordCount\":-1}", 400,
       ErrorBody("invalid QOR-99 word count: -1 (must be 9 to 99 in steps of 9)")},
      {"/api/generate-with-proof", proof + ",\"mode\":0,\"wordCount\":100}", 400,
       ErrorBody("invalid QOR-99 word count: 100 (must be 9 to 99 in steps of 9)")},
      {"/api/generate-with-proof", proof + ",\"mode\":1,\"wordCount\":18}", 400,
       ErrorBody("invalid BIP39 word count: 18 (must be 12 or 24)")},
      {"/api/generate-with-proof", proof + ",\"mode\":1,\"wordCount\":-7}", 400,
       ErrorBody("invalid BIP39 word count: -7 (must be 12 or 24)")},
      {"/api/get-base-mnemonic-with-proof", "", 400, ErrorBody("Invalid request")},
      {"/api/get-base-mnemonic-with-proof", "{}", 400, ErrorBody("Proof required")},
      {"/api/get-base-mnemonic-with-proof", "{\"proof\":\"abc\"}", 400,
       ErrorBody("Invalid proof length")},
      {"/api/get-base-mnemonic-with-proof", "{\"proof\":\"" + std::string(64, 'z') + "\"}", 400,
       ErrorBody("Invalid proof format")},
      {"/api/identity/from-mnemonic", "", 400, ErrorBody("Invalid request")},
      {"/api/identity/from-mnemonic", "{\"index\":1}", 401,
       ErrorBody("Session expired - please regenerate identity")},
      // Legacy endpoints, new reply style.
      {"/api/get-base-mnemonic", "", 400, ErrorBody("Invalid request")},
      {"/api/get-base-mnemonic", "{\"secret\":\"1234567\"}", 400,
       ErrorBody("Secret must be at least 8 characters")},
      {"/api/get-base-mnemonic", "{\"secret\":\"12345678\"}", 500,
       ErrorBody("secret cannot be numbers only - please include letters or symbols")},
      {"/api/server/generate", "", 400, ErrorBody("Invalid request")},
      {"/api/server/generate", "{\"secret\":\"short\"}", 400,
       ErrorBody("Secret must be at least 8 characters")},
      {"/api/server/generate", "{\"secret\":\"correct horse\",\"mode\":2}", 400,
       ErrorBody("Invalid mode")},
      {"/api/server/generate", "{\"secret\":\"correct horse\",\"mode\":0,\"wordCount\":0}", 400,
       ErrorBody("invalid QOR-99 word count: 0 (must be 9 to 99 in steps of 9)")},
      {"/api/server/generate", "{\"secret\":\"correct horse\",\"mode\":0,\"wordCount\":5000000000}",
       400, ErrorBody("invalid QOR-99 word count: 5000000000 (must be 9 to 99 in steps of 9)")},
      {"/api/server/generate", "{\"secret\":\"correct horse\",\"mode\":1,\"wordCount\":18}", 400,
       ErrorBody("invalid BIP39 word count: 18 (must be 12 or 24)")},
      // Older reply style: always 200.
      {"/api/generate", "", 200, OlderError("Invalid request")},
      {"/api/generate", "{\"secret\":\"correct horse\",\"mode\":\"1\"}", 200,
       OlderError("Invalid request")},
      {"/api/generate", "{\"secret\":\"1234567\"}", 200,
       OlderError("secret must be at least 8 characters")},
      {"/api/generate", "{\"secret\":\"12345678\"}", 200,
       OlderError("secret cannot be numbers only - please include letters or symbols")},
      {"/api/generate", "{\"secret\":\"12345678 \",\"mode\":2}", 200, OlderError("Invalid mode")},
      {"/api/generate", "{\"secret\":\"12345678 \",\"mode\":0,\"wordCount\":-9}", 200,
       OlderError("invalid QOR-99 word count: -9 (must be 9 to 99 in steps of 9)")},
      {"/api/generate", "{\"secret\":\"12345678 \",\"mode\":1,\"wordCount\":13}", 200,
       OlderError("invalid BIP39 word count: 13 (must be 12 or 24)")},
      {"/api/identity", "", 200, OlderError("Invalid request")},
      {"/api/identity", "{\"secret\":\"123\"}", 200,
       OlderError("secret must be at least 8 characters")},
      {"/api/identity", "{\"secret\":\"correct horse\",\"identityIndex\":0}", 200,
       OlderError("Identity index must be between 1 and 9999999")},
      {"/api/identity", "{\"secret\":\"correct horse\",\"identityIndex\":10000000}", 200,
       OlderError("Identity index must be between 1 and 9999999")},
      {"/api/identity", "{\"secret\":\"correct horse\",\"identityIndex\":1000}", 200,
       OlderError("invalid user index: 1000 (must be 1-999)")},
      {"/api/identity/mnemonic", "", 200, OlderError("Invalid request")},
      {"/api/identity/mnemonic", "{\"secret\":\"99999999\"}", 200,
       OlderError("secret cannot be numbers only - please include letters or symbols")},
  };
  // The status can stand for the reply style because, in this table, 200 is expected from the
  // older endpoints alone. That is why it also picks the content type, plain text for 200 and JSON
  // otherwise.
  for (const Case& c : cases) {
    auto reply = PostWithToken(c.path, c.body);
    ASSERT_TRUE(reply) << c.path << " " << c.body;
    EXPECT_EQ(reply->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(reply->body, c.reply) << c.path << " " << c.body;
    EXPECT_EQ(reply->get_header_value("Content-Type"),
              c.status == 200 ? "text/plain; charset=utf-8" : "application/json")
        << c.path;
  }
  // Wrong methods: JSON on the new style, plain text on the older one.
  httplib::Client client = program_->Client();
  // The token is sent along, since without it the guard would answer 401 before the method is
  // looked at.
  for (const char* path :
       {"/api/generate-with-proof", "/api/get-base-mnemonic-with-proof",
        "/api/identity/from-mnemonic", "/api/get-base-mnemonic", "/api/server/generate"}) {
    auto reply = client.Get(std::string(path) + "?token=" + token_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 405) << path;
    EXPECT_EQ(reply->body, "{\"error\":\"Method not allowed\"}\n") << path;
  }
  // PUT is used here, with a body that is valid JSON, so the refusal comes from the method and not
  // from the content.
  for (const char* path : {"/api/generate", "/api/identity", "/api/identity/mnemonic"}) {
    auto reply = client.Put(std::string(path) + "?token=" + token_, "{}", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 405) << path;
    EXPECT_EQ(reply->body, "Method not allowed\n") << path;
    EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  // Refusals are not audited.
  EXPECT_THAT(AuditLines(), ElementsAre(StartsWith("WEB_SERVER_START: ")));
}

TEST_F(WebProgramTest, ProofWordsAreTheWordsTheTerminalDerives) {
  Start();
  // The expected words are worked out in the test process by calling the engine directly, so the
  // service's reply is compared with a value it had no part in.
  const SecureString wallet =
      engine::deriveProofCLI("correct horse battery", "staple", "wallet").value();
  // The service takes the proof as hex text and the engine functions take bytes, so the test
  // decodes it itself.
  Result<Bytes> bytes = HexDecode(wallet);
  ASSERT_TRUE(bytes);
  struct Case {
    int mode;
    int words;
  };
  // Mode 0 is tried at both ends of its range, 9 and 99, and twice in between; mode 1 with both
  // lengths it allows.
  for (const Case& c :
       {Case{0, 9}, Case{0, 27}, Case{0, 99}, Case{0, 18}, Case{1, 12}, Case{1, 24}}) {
    auto reply = PostWithToken("/api/generate-with-proof",
                               "{\"proof\":\"" + std::string(wallet.View()) +
                                   "\",\"mode\":" + std::to_string(c.mode) +
                                   ",\"wordCount\":" + std::to_string(c.words) + "}");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    // Mode 0 selects the QOR-99 words and any other the BIP-39 words; the cases above use just 0
    // and 1.
    Result<SecureString> expected = c.mode == 0
                                        ? engine::DeriveMnemonicFromEntropy(*bytes, c.words)
                                        : engine::DeriveBIP39MnemonicFromEntropy(*bytes, c.words);
    ASSERT_TRUE(expected);
    // Here `result` comes before `success`. The endpoints that take a secret write them the other
    // way round, and the byte comparison holds each to its own order.
    EXPECT_EQ(reply->body,
              "{\"result\":\"" + std::string(expected->View()) + "\",\"success\":true}\n");
  }
  // Upper-case digits are the same proof.
  std::string upper(wallet.View());
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // This request leaves out `mode`; since the QOR-99 words are expected back, a missing mode must
  // count as 0.
  auto shouted =
      PostWithToken("/api/generate-with-proof", "{\"proof\":\"" + upper + "\",\"wordCount\":27}");
  ASSERT_TRUE(shouted);
  EXPECT_EQ(ResultOf(shouted), engine::DeriveMnemonicFromEntropy(*bytes, 27)->View());
}

TEST_F(WebProgramTest, BaseMnemonicSessionsGiveIdentitiesByIndex) {
  Start();
  const SecureString base = engine::deriveProofCLI("correct horse battery", "", "base").value();
  // Starts the session that the following requests rely on. The reply confirms it without giving
  // the words away.
  auto stored = PostWithToken("/api/get-base-mnemonic-with-proof",
                              "{\"proof\":\"" + std::string(base.View()) + "\"}");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, "{\"success\":true}\n");

  Result<SecureString> words = engine::getBaseMnemonicFromProof(base);
  ASSERT_TRUE(words);
  // The fields are views of text and not copies, so `words` has to stay alive while the loop uses
  // them.
  std::vector<std::string_view> fields = unicode::Fields(*words);
  // Both ends of the two index ranges: 1 and 999 for users, 1000 and 9999999 for devices.
  for (int64_t index : {1, 999, 1000, 9999999}) {
    auto reply =
        PostWithToken("/api/identity/from-mnemonic", "{\"index\":" + std::to_string(index) + "}");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    json::Reader body(reply->body);
    json::Value identity = body.Member("identity");
    // "qor99" is the tag the service uses when it is started without --mode; it has to match, as
    // the tag is part of the identity that is compared.
    Result<engine::KAVOIdentity> expected =
        engine::DeriveIdentityFromMnemonic(fields, index, "qor99");
    ASSERT_TRUE(expected);
    json::Value expected_json = engine::ToJSON(*expected);
    // The time of creation differs between the two derivations, so it is taken out of both sides
    // before the comparison.
    identity.erase("created_at");
    expected_json.erase("created_at");
    EXPECT_EQ(identity, expected_json) << index;
    // Users below 1000 have a two-word fingerprint; devices four.
    const std::string fingerprint = identity["fingerprint"].get<std::string>();
    // Words are joined by hyphens, so two words contain one and four words contain three.
    EXPECT_EQ(std::count(fingerprint.begin(), fingerprint.end(), '-'), index < 1000 ? 1 : 3)
        << index;
  }
  // A missing index reads as 0 and gets the same answer as an explicit 0; 10000000 is one above
  // the upper end.
  for (const std::string& body :
       {std::string("{}"), std::string("{\"index\":0}"), std::string("{\"index\":10000000}")}) {
    auto reply = PostWithToken("/api/identity/from-mnemonic", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << body;
    EXPECT_EQ(reply->body, ErrorBody("Index must be between 1 and 9999999")) << body;
  }
  // The session belongs to the query token: the same token in the header finds nothing.
  auto by_header =
      Post("/api/identity/from-mnemonic", "{\"index\":1}", {{"X-Access-Token", token_}});
  ASSERT_TRUE(by_header);
  EXPECT_EQ(by_header->status, 401);
  EXPECT_EQ(by_header->body, ErrorBody("Session expired - please regenerate identity"));

  // The count is of whole lines that end in status 200: one for the stored mnemonic and four for
  // the indexes in the first loop. The refused requests don't add to it.
  std::vector<std::string> lines = AuditLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "API: POST /api/get-base-mnemonic-with-proof from 127.0.0.1 - Status: 200"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "API: POST /api/identity/from-mnemonic from 127.0.0.1 - Status: 200"),
            4);
}

// The endpoints that take the secret itself run the full key stretching; each
// 256 MiB derivation here is one the suite pays for, so there are few.
TEST_F(WebProgramTest, LegacyEndpointsDeriveFromTheSecret) {
  Start();
  // Base mnemonic from the secret (one stretching), kept for identities.
  auto stored = PostWithToken("/api/get-base-mnemonic",
                              "{\"secret\":\"correct horse\",\"passphrase\":\"p\"}");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, "{\"success\":true}\n");
  // No secret is sent: the identity comes from the mnemonic stored by the request before, found
  // through the same query token.
  auto identity = PostWithToken("/api/identity/from-mnemonic", "{\"index\":5}");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->status, 200);
  EXPECT_THAT(identity->body, HasSubstr("\"identity_index\":5,"));

  // Wallet words from the secret: QOR-99 (one stretching) and BIP-39.
  auto qor99 = PostWithToken(
      "/api/server/generate",
      "{\"secret\":\"correct horse\",\"passphrase\":\"p\",\"mode\":0,\"wordCount\":9}");
  ASSERT_TRUE(qor99);
  EXPECT_EQ(qor99->status, 200);
  EXPECT_THAT(qor99->body, StartsWith("{\"success\":true,\"result\":\""));
  EXPECT_EQ(unicode::Fields(ResultOf(qor99)).size(), 9u);

  // The same text is sent to both the newer and the older endpoint, and both must return the one
  // phrase computed below.
  const std::string bip39_request =
      "{\"secret\":\"correct horse\",\"passphrase\":\"p\",\"mode\":1,\"wordCount\":24}";
  Result<SecureString> bip39 = engine::DeriveBIP39Mnemonic("correct horse", "p", 24);
  ASSERT_TRUE(bip39);
  auto server_bip39 = PostWithToken("/api/server/generate", bip39_request);
  ASSERT_TRUE(server_bip39);
  EXPECT_EQ(server_bip39->body,
            "{\"success\":true,\"result\":\"" + std::string(bip39->View()) + "\"}\n");
  auto older_bip39 = PostWithToken("/api/generate", bip39_request);
  ASSERT_TRUE(older_bip39);
  EXPECT_EQ(older_bip39->status, 200);
  EXPECT_EQ(older_bip39->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(older_bip39->body,
            "{\"success\":true,\"result\":\"" + std::string(bip39->View()) + "\"}\n");

  // A user identity from the secret (two 64 MiB runs) and the identity mnemonic (one stretching).
  auto user = PostWithToken(
      "/api/identity", "{\"secret\":\"correct horse\",\"passphrase\":\"p\",\"identityIndex\":3}");
  ASSERT_TRUE(user);
  // Index 3 is in the user range, so the engine's user derivation supplies the expected identity.
  Result<engine::KAVOIdentity> expected_user =
      engine::DeriveKAVOIdentity("correct horse", "p", 3, "qor99");
  ASSERT_TRUE(expected_user);
  json::Reader user_body(user->body);
  EXPECT_TRUE(user_body.Bool("success"));
  json::Value user_json = user_body.Member("identity");
  json::Value expected_json = engine::ToJSON(*expected_user);
  user_json.erase("created_at");
  expected_json.erase("created_at");
  EXPECT_EQ(user_json, expected_json);
  EXPECT_THAT(user->body, StartsWith("{\"success\":true,\"identity\":{"));

  auto mnemonic = PostWithToken("/api/identity/mnemonic",
                                "{\"secret\":\"correct horse\",\"passphrase\":\"p\"}");
  ASSERT_TRUE(mnemonic);
  EXPECT_EQ(mnemonic->status, 200);
  EXPECT_EQ(unicode::Fields(ResultOf(mnemonic)).size(), 9u);

  // Each successful request leaves exactly one line, in the order sent, whether its endpoint is of
  // the newer or the older kind.
  EXPECT_THAT(AuditLines(),
              ElementsAre(StartsWith("WEB_SERVER_START: "),
                          "API: POST /api/get-base-mnemonic from 127.0.0.1 - Status: 200",
                          "API: POST /api/identity/from-mnemonic from 127.0.0.1 - Status: 200",
                          "API: POST /api/server/generate from 127.0.0.1 - Status: 200",
                          "API: POST /api/server/generate from 127.0.0.1 - Status: 200",
                          "API: POST /api/generate from 127.0.0.1 - Status: 200",
                          "API: POST /api/identity from 127.0.0.1 - Status: 200",
                          "API: POST /api/identity/mnemonic from 127.0.0.1 - Status: 200"));
}

TEST_F(WebProgramTest, TheModeTagsIdentitiesAndDebugLinesGoToStandardOutput) {
  // The tag applies to identities whatever the base mnemonic was made from; the one stored next
  // comes from a proof.
  Start({"--mode", "bip39", "--debug"});
  auto stored = PostWithToken("/api/get-base-mnemonic-with-proof",
                              "{\"proof\":\"" + std::string(64, 'a') + "\"}");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  auto identity = PostWithToken("/api/identity/from-mnemonic", "{\"index\":5}");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->status, 200);
  EXPECT_THAT(identity->body, HasSubstr("\"mode\":\"bip39\""));
  // This has to be checked before the next request, which does print such a line. Deriving from a
  // proof and from a session leaves the output free of them.
  EXPECT_THAT(program_->Out(), Not(HasSubstr("[DEBUG]")));

  auto words = PostWithToken(
      "/api/generate",
      "{\"secret\":\"correct horse\",\"passphrase\":\"p\",\"mode\":1,\"wordCount\":12}");
  ASSERT_TRUE(words);
  EXPECT_EQ(words->status, 200);
  // Twelve words of 11 bits make 132 bits: 128 of entropy, which are 16 bytes, and a 4-bit
  // checksum. Those sizes are printed, while everything taken from the secret is shown as
  // [redacted].
  EXPECT_THAT(program_->Out(),
              HasSubstr("\n=== BIP39 DERIVATION DEBUG ===\nWord count: 12\nEntropy bytes: 16\n"
                        "Checksum bits: 4\nFirst entropy byte: [redacted]\n"
                        "Hash first byte: [redacted]\nChecksum value: [redacted]\n"
                        "Final checksum byte: [redacted]\n"
                        "[DEBUG] Checksum verification: expected=[redacted], actual=[redacted]\n"));
}

TEST_F(WebProgramTest, OversizedBodiesAreRefused) {
  Start();
  // One byte more than 1 MiB, all blanks. Blanks are not a JSON object, so 413 instead of 400
  // shows that the size is judged before the content.
  auto reply = PostWithToken("/api/generate-with-proof", std::string((1 << 20) + 1, ' '));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "{\"error\":\"Request too large\"}\n");
}

TEST_F(WebProgramTest, ExternalURLIsLoggedAndOffered) {
  // Start() passes "--web internal", so this test builds its own program and asks that one for its
  // token; token_ stays empty.
  port_ = testing::FreePort();
  WebProgram program(QOR99_PROGRAM,
                     {"--web", "external", "--external-url", "https://qor99.example.com",
                      "--listen", "127.0.0.1:" + std::to_string(port_)},
                     work_.path(), port_);
  ASSERT_TRUE(program.running()) << program.Err();
  EXPECT_THAT(program.Err(), HasSubstr("🌐 Using external URL: https://qor99.example.com\n"));
  // A URL given on the command line leaves nothing to detect.
  EXPECT_THAT(program.Err(), Not(HasSubstr("Auto-detected")));
  EXPECT_THAT(program.Out(),
              HasSubstr("      • https://qor99.example.com/?token=" + program.Token() + "\n"));
  EXPECT_THAT(program.Out(), HasSubstr("🔍 DEBUG - externalURL: \"https://qor99.example.com\"\n"));
}

TEST_F(WebProgramTest, ANonPositiveVerifyIntervalIsRefusedAtStartUp) {
  for (const char* interval : {"0s", "-5m"}) {
    port_ = testing::FreePort();
    // The tests that pass false as the last argument are those in which the program is meant to
    // end by itself; they then call Wait() for its exit status.
    WebProgram program(QOR99_PROGRAM,
                       {"--web", "internal", "--verify-interval", interval, "--listen",
                        "127.0.0.1:" + std::to_string(port_)},
                       work_.path(), port_, false);
    // A refused flag value ends with status 2. A port, token file or data directory that can't be
    // used ends with 1.
    EXPECT_EQ(program.Wait(), 2) << interval;
    EXPECT_THAT(program.Err(), HasSubstr("❌ Invalid --verify-interval: ")) << interval;
    EXPECT_THAT(program.Out(), IsEmpty()) << interval;
  }
  // The flag is judged before any file is touched, so not even the log directory has been created.
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "log"));
}

// Nothing that reads as a running service (addresses, access URLs, the token,
// the warning) is printed for an address that cannot be served: one line.
void ExpectNothingStarted(const WebProgram& program) {
  // Both streams are searched, because the start-up text is split between them. Callers wait for
  // the program to end first, so that the output is complete.
  for (const std::string& stream : {program.Out(), program.Err()}) {
    for (const char* started : {"WEB GUI STARTED", "Listening on", "Access URLs",
                                "?token=", "Access token", "SECURITY WARNING", "Starting HTTP"}) {
      EXPECT_THAT(stream, Not(HasSubstr(started)));
    }
  }
  size_t lines = 0;
  const std::string err = program.Err();
  // Counts the error marks on standard error. Going on at `at + 1` lands inside the multi-byte
  // mark just found, which can't match again there, because in UTF-8 the later bytes of a
  // character differ from its first.
  for (size_t at = err.find("❌"); at != std::string::npos; at = err.find("❌", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

TEST_F(WebProgramTest, ATakenPortEndsTheProgramWithItsError) {
  Start();
  TempDirectory other;
  // The second program has its own directory, so the port is the one thing the two compete for.
  WebProgram second(QOR99_PROGRAM,
                    {"--web", "external", "--listen", "127.0.0.1:" + std::to_string(port_)},
                    other.path(), port_, false);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Err(), HasSubstr("❌ Server error: listen tcp 127.0.0.1:" +
                                      std::to_string(port_) + ": bind: address already in use\n"));
  ExpectNothingStarted(second);
  // The first one still serves.
  EXPECT_EQ(program_->Client().Get("/health")->status, 200);
}

// A value from a request cannot forge a console line: a poll code that
// carries a line feed and a fake token line stays inside the program's own
// (escaped) line, so the token line is the program's alone.
TEST_F(WebProgramTest, AForgedCodeCannotPrintATokenLine) {
  Start();
  // It has the form of a real token, 64 lower-case hex digits, so the checks below can't tell it
  // apart by its shape.
  const std::string fake(64, 'f');
  json::Value body = json::Value::object();
  body["code"] = "x\n🔐 Access token: " + fake + "\u009b2K\u202e";
  // Sent without a token: polling is open, so any caller can put text into this console line.
  httplib::Result reply = Post("/api/server/poll", json::Marshal(body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"status\":\"not_found\"}\n");
  const std::string err = program_->Err();
  // The doubled backslashes stand for single ones in the output: the control characters must
  // arrive as visible escapes, with everything still on one line.
  EXPECT_THAT(err, HasSubstr("code: x\\n🔐 Access token: " + fake + "\\u009b2K\\u202e\n"));
  // Every line that begins like the token line is the program's, with its token.
  const std::regex token_line(R"((^|\n)[0-9/]+ [0-9:]+ 🔐 Access token: ([0-9a-f]+)\n)");
  size_t token_lines = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), token_line), end; it != end; ++it) {
    ++token_lines;
    EXPECT_EQ((*it)[2].str(), token_);
  }
  EXPECT_EQ(token_lines, 1u) << err;
  // Asks for the token again now that the fake one is in the output, so the reader of that output
  // is tested as well.
  EXPECT_EQ(program_->Token(), token_);
}

// --token-file: the token is made once and written to the file (mode 0600),
// later starts read it from there; a file open to others, or one that holds
// anything but a token, stops the start with the fix.
TEST_F(WebProgramTest, TheTokenFileKeepsTheTokenForOperators) {
  const std::filesystem::path file = work_.path() / "access-token";
  // The file does not exist yet, so this start makes the token and writes it.
  Start({"--token-file", file.string()});
  EXPECT_EQ(Mode(file), 0600u);
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, token_ + "\n");
  EXPECT_THAT(program_->Err(), HasSubstr("🔐 Access token written to " + file.string() + "\n"));
  // The first 64 characters leave out the line feed at the end of the file.
  EXPECT_EQ(program_->Client().Get("/?token=" + kept.substr(0, 64))->status, 200);

  ASSERT_NE(program_->Stop(), -1);
  // The next Start() overwrites token_, so the first value is saved for comparison.
  const std::string first = token_;
  Start({"--token-file", file.string()});
  EXPECT_EQ(token_, first);
  EXPECT_THAT(program_->Err(), HasSubstr("🔐 Access token read from " + file.string() + "\n"));
  ASSERT_NE(program_->Stop(), -1);

  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string error;
  };
  // Each case has one thing wrong: the first holds the right token with too open a mode, the
  // second has the right mode but other content. The expected error can then come from that check
  // alone.
  const Case cases[] = {
      {"open to others", first + "\n", 0644,
       "❌ token file " + file.string() +
           " is open to group or others (mode 0644); make it private: chmod 600 " + file.string() +
           "\n"},
      {"not a token", "hello\n", 0600,
       "❌ token file " + file.string() +
           " does not hold an access token (64 lower-case hex digits)\n"},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the program starts. Truncating keeps the file's old mode, which is why chmod sets it
    // for each case.
    std::ofstream(file, std::ios::trunc) << c.content;
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    port_ = testing::FreePort();
    WebProgram refused(QOR99_PROGRAM,
                       {"--web", "internal", "--listen", "127.0.0.1:" + std::to_string(port_),
                        "--token-file", file.string()},
                       work_.path(), port_, false);
    EXPECT_EQ(refused.Wait(), 1) << c.what;
    EXPECT_THAT(refused.Err(), HasSubstr(c.error)) << c.what;
    // The colon matters: this is the line that would show a token, which a refused start must not
    // print.
    EXPECT_THAT(refused.Err(), Not(HasSubstr("Access token:"))) << c.what;
  }
}

// The log directory of a service that finds it open to others is made
// private before the first line goes into it.
TEST_F(WebProgramTest, ALooseLogDirectoryIsMadePrivate) {
  std::filesystem::create_directories(work_.path() / "log/qor99");
  // The modes are set by chmod because those given to a new directory are narrowed by the
  // process's umask, which could hide the condition being tested.
  ASSERT_EQ(::chmod((work_.path() / "log").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((work_.path() / "log/qor99").c_str(), 0777), 0);
  Start();
  EXPECT_EQ(Mode(work_.path() / "log"), 0700u);
  EXPECT_EQ(Mode(work_.path() / "log/qor99"), 0700u);
  // The message gives the old mode as well as the new one. Both levels are made private, though
  // only the one for the inner directory is looked for here.
  EXPECT_THAT(
      program_->Err(),
      HasSubstr("⚠️ Directory " + std::filesystem::canonical(work_.path()).string() +
                "/log/qor99 was open to group or others (mode 0777); made private (0700)\n"));
}

TEST_F(WebProgramTest, AnUnusableListenAddressEndsTheProgramWithOneLine) {
  // The first has no port at all; the second has one above 65535, the highest possible.
  for (const char* listen : {"nonsense", "127.0.0.1:99999"}) {
    WebProgram program(QOR99_PROGRAM, {"--web", "internal", "--listen", listen}, work_.path(), 0,
                       false);
    EXPECT_EQ(program.Wait(), 1) << listen;
    // Only the common beginning is compared, since what follows differs between the two addresses.
    EXPECT_THAT(program.Err(), HasSubstr("❌ Server error: listen tcp")) << listen;
    ExpectNothingStarted(program);
  }
}

// --data-dir moves the audit log, the token database and the identity files.
TEST_F(WebProgramTest, TheDataDirectoryHoldsTheServicesFiles) {
  // Neither this directory nor its parent exists yet, so the program has to create the whole path.
  const std::filesystem::path data = work_.path() / "state" / "qor99";
  Start({"--data-dir", data.string()});
  // canonical() throws for a path that does not exist, so it is called after Start(), when the
  // program has made the directory.
  const std::string base = std::filesystem::canonical(data).string();
  const std::string err = program_->Err();
  EXPECT_THAT(err, HasSubstr("📋 Audit log: " + base + "/log/qor99/audit.log\n"));
  EXPECT_THAT(err, HasSubstr("📋 Token database: " + base + "/data/qor99/tokens.json\n"));
  EXPECT_THAT(err, HasSubstr("📋 Identity files: " + base + "/data/identities/\n"));
  EXPECT_TRUE(std::filesystem::exists(data / "log" / "qor99" / "audit.log"));
  EXPECT_EQ(Mode(data), 0700u);
  // With --data-dir nothing may be left in the working directory, where the same files go by
  // default.
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "log"));
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "data"));

  // A file where the directory should be is refused before anything starts.
  work_.Write("plain-file", "x");
  // The listen address is usable, so the data directory is the one reason this start can fail.
  WebProgram refused(QOR99_PROGRAM,
                     {"--web", "internal", "--data-dir", (work_.path() / "plain-file").string(),
                      "--listen", "127.0.0.1:" + std::to_string(testing::FreePort())},
                     work_.path(), 0, false);
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_THAT(refused.Err(), HasSubstr("not a directory"));
  ExpectNothingStarted(refused);
}

}  // namespace
}  // namespace qor99::web
