/*
 * Drives the web server object in-process: requests are built by hand, passed to Server::Handle
 * and read back as plain replies, without a socket. The fixtures supply a small set of embedded
 * files, a fake engine that counts derivations and an audit trail, so tests can check what a
 * request did as well as what it answered. Token, routing, redirect and file tests come first,
 * then a mode that serves from disk. The rest captures standard output to pin the start-up text,
 * and checks the rules for the addresses put into links.
 */
#include "web/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/network.h"
#include "reply_support.h"
#include "support.h"

namespace qor99::web {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Holds the token placeholder twice, to show that all occurrences are filled, and one unknown
// placeholder that must come through untouched.
constexpr const char* kPage =
    "<html>{{VERSION}} {{TOKEN}} <script "
    "id=\"app-config\">{\"t\":\"{{TOKEN}}\",\"c\":\"{{ALLOWED_CHARS}}\","
    "\"z\":\"{{TIMEZONES}}\"}</script>{{UNKNOWN}}</html>";

// Besides the usual endings there is one without a known type, one in capitals and one in a
// subdirectory. Directories have no entry of their own, so asking for "sub" finds nothing.
const EmbeddedFile kFiles[] = {
    {"frontend/qor.html", kPage},    {"frontend/qor.css", "body{}"},
    {"frontend/qor.js", "let x;"},   {"frontend/logo.png", "PNG"},
    {"frontend/photo.jpg", "JPG"},   {"frontend/photo.jpeg", "JPEG"},
    {"frontend/icon.svg", "<svg/>"}, {"frontend/data.bin", "bin"},
    {"frontend/UPPER.CSS", "upper"}, {"frontend/sub/dir.txt", "nested"},
};

// A body the proof route accepts: 64 hex digits and a word count. With it, a 200 or 401 in the
// guard test depends on the token alone.
const std::string kProofBody =
    "{\"proof\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"wordCount\":"
    "9}";

// Sends requests straight to a server that already has its token set. Tests compare the audit
// lines as a complete list, so each test gets a fresh trail.
class ServerTest : public ::testing::Test {
 protected:
  // The file set is a parameter so that a derived fixture can leave the page out.
  explicit ServerTest(std::span<const EmbeddedFile> files = kFiles, bool dev_mode = false)
      : server_(files, dev_mode, audit_.logger(), engine_.Table()) {
    server_.SetToken(kToken);
  }

  // Returns a copy of the reply, so nothing refers to the local response afterwards.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             Pairs headers = {}) {
    HTTPRequest http = MakeRequest(method, target, headers);
    Response response;
    server_.Handle(http, body, response);
    return Read(response);
  }

  // engine_ and audit_ are declared before server_ because its constructor uses both; they are
  // also destroyed after it.
  FakeEngine engine_;
  AuditTrail audit_;
  Server server_;
};

TEST_F(ServerTest, TheTokenGuardPrefersTheQueryAndComparesWholeTokens) {
  // Same length as the real token and different in the last character, so a comparison that stops
  // early would let it through.
  const std::string last_byte = kToken.substr(0, 63) + "0";
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A non-empty query token decides alone, so a wrong one is refused even beside the right header.
  // An empty query token counts as absent and lets the header decide.
  const std::vector<Case> cases = {
      {"query", "/api/generate-with-proof?token=" + kToken, {}, 200},
      {"header", "/api/generate-with-proof", {{"X-Access-Token", kToken}}, 200},
      {"empty query, right header",
       "/api/generate-with-proof?token=",
       {{"X-Access-Token", kToken}},
       200},
      {"wrong query, right header",
       "/api/generate-with-proof?token=abc",
       {{"X-Access-Token", kToken}},
       401},
      {"prefix", "/api/generate-with-proof?token=" + kToken.substr(0, 32), {}, 401},
      {"last byte", "/api/generate-with-proof?token=" + last_byte, {}, 401},
      {"none", "/api/generate-with-proof", {}, 401},
  };
  for (const Case& c : cases) {
    HTTPRequest http = MakeRequest("POST", c.target);
    for (const auto& [name, value] : c.headers) http.headers.emplace(name, value);
    Response response;
    server_.Handle(http, kProofBody, response);
    Reply reply = Read(response);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "{\"error\":\"Unauthorized\"}\n") << c.what;
      EXPECT_EQ(reply.content_type, "application/json") << c.what;
    }
  }
  // Keeps the refusals and drops the lines of the accepted requests.
  std::vector<std::string> refused;
  for (const std::string& line : audit_.Lines()) {
    if (line.ends_with("401")) refused.push_back(line);
  }
  // Four of the seven cases are refused: wrong query, prefix, last byte and none. The logged path
  // has no query, so the tokens that were tried stay out of the audit log.
  EXPECT_EQ(refused, std::vector<std::string>(
                         4, "API: POST /api/generate-with-proof from 192.0.2.7 - Status: 401"));
}

// A caller without the token gets 401 even for a wrong method, and so learns nothing about which
// methods a route takes.
TEST_F(ServerTest, TheTokenIsCheckedBeforeTheMethod) {
  Reply no_token = Send("GET", "/api/generate-with-proof");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, "{\"error\":\"Unauthorized\"}\n");
  Reply with_token = Send("GET", "/api/generate-with-proof?token=" + kToken);
  EXPECT_EQ(with_token.status, 405);
  EXPECT_EQ(with_token.body, "{\"error\":\"Method not allowed\"}\n");
  // This route answers a wrong method in plain text where the proof route uses JSON. Both forms
  // are pinned, since clients may depend on either.
  Reply older_style = Send("GET", "/api/generate?x=1", "", {{"X-Access-Token", kToken}});
  EXPECT_EQ(older_style.status, 405);
  EXPECT_EQ(older_style.body, "Method not allowed\n");
  // The refused token is audited, while the two 405 replies leave no line.
  EXPECT_THAT(audit_.Lines(),
              ElementsAre("API: GET /api/generate-with-proof from 192.0.2.7 - Status: 401"));
}

TEST_F(ServerTest, EveryGenerationRouteIsGuarded) {
  // The body is an empty object, so a route that parsed its input before checking the token would
  // give some other status than 401.
  for (const char* path :
       {"/api/get-base-mnemonic", "/api/server/generate", "/api/generate-with-proof",
        "/api/get-base-mnemonic-with-proof", "/api/identity/from-mnemonic", "/api/generate",
        "/api/identity", "/api/identity/mnemonic"}) {
    Reply reply = Send("POST", std::string(path) + "?token=wrong", "{}");
    EXPECT_EQ(reply.status, 401) << path;
  }
  // The refusals must also come before any costly key derivation has begun.
  EXPECT_EQ(engine_.derivations.load(), 0);
}

TEST_F(ServerTest, ThePageNeedsTheTokenAndHasItsPlaceholdersFilled) {
  // With the right token the page is served whatever the method.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Reply page = Send(method, "/?token=" + kToken);
    EXPECT_EQ(page.status, 200) << method;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // The whole body is compared, which shows at once that both tokens, the version and the two
    // lists are filled in and that the unknown placeholder is left alone.
    EXPECT_EQ(page.body,
              "<html>2.0.0 " + kToken + " <script id=\"app-config\">{\"t\":\"" + kToken +
                  "\",\"c\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?"
                  "\",\"z\":\"Phnom Penh, "
                  "Ho Chi Minh, Kuala Lumpur, Singapore, Jakarta, Hong Kong, Taipei, Manila, "
                  "Shanghai, Seoul, Tokyo, "
                  "Perth, Sydney, Kolkata, Dhaka, Karachi, Dubai, Riyadh, Nairobi, Istanbul, "
                  "Moscow, Helsinki, "
                  "Athens, Berlin, Paris, London, Reykjavik, Accra, Sao Paulo, Buenos Aires, New "
                  "York, Toronto, "
                  "Chicago, Denver, Los Angeles, Honolulu\"}</script>{{UNKNOWN}}</html>");
  }
  Reply header = Send("GET", "/", "", {{"X-Access-Token", kToken}});
  EXPECT_EQ(header.status, 200);
  // One target without a token and one whose token lacks its first character.
  for (const std::string& target : {std::string("/"), "/?token=" + kToken.substr(1)}) {
    Reply refused = Send("PUT", target);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(refused.body, "{\"error\":\"Unauthorized\"}\n");
  }
  // Served pages are logged as GET whatever the method was: the GET, POST and DELETE of the loop
  // and the header request make four equal lines. The refusals keep their real method, PUT.
  EXPECT_THAT(audit_.Lines(), ElementsAre("API: GET / from 192.0.2.7 - Status: 200",
                                          "API: GET / from 192.0.2.7 - Status: 200",
                                          "API: GET / from 192.0.2.7 - Status: 200",
                                          "API: GET / from 192.0.2.7 - Status: 200",
                                          "API: PUT / from 192.0.2.7 - Status: 401",
                                          "API: PUT / from 192.0.2.7 - Status: 401"));
}

// A browser that opens "/" without the token is told where the token is; an
// API client still gets the JSON refusal.
TEST_F(ServerTest, ABrowserWithoutTheTokenGetsAPageSayingWhereItIs) {
  // A typical browser header. Its text/html entry is what sets it apart from the API client
  // further down.
  const char* browser_accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  for (const std::string& target : {std::string("/"), "/?token=" + kToken.substr(1)}) {
    Reply page = Send("GET", target, "", {{"Accept", browser_accept}});
    EXPECT_EQ(page.status, 401) << target;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("access token of this run"));
    EXPECT_THAT(page.body, HasSubstr("/?token="));
    EXPECT_THAT(page.body, HasSubstr("journalctl -u qor99"));
    // Searching for the token without its first character catches the real token and also an echo
    // of the nearly right one from the second target.
    EXPECT_THAT(page.body, Not(HasSubstr(kToken.substr(1))));
  }
  Reply api = Send("GET", "/", "", {{"Accept", "application/json"}});
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, "{\"error\":\"Unauthorized\"}\n");
  // The HTML refusals are audited just like the JSON one, so the friendlier page hides nothing
  // from the log.
  EXPECT_THAT(audit_.Lines(), ElementsAre("API: GET / from 192.0.2.7 - Status: 401",
                                          "API: GET / from 192.0.2.7 - Status: 401",
                                          "API: GET / from 192.0.2.7 - Status: 401"));
}

// Unknown paths give the same 404 with and without the token and leave no audit line.
// "/index.html" is among them: the page is reachable at "/" and nowhere else.
TEST_F(ServerTest, OtherPathsAreNotFoundWhateverTheToken) {
  for (const std::string& target : std::vector<std::string>{
           "/index.html", "/x", "/index.html?token=" + kToken, "/x?token=" + kToken, "/api",
           "/api/unknown?token=" + kToken, "/healthz", "/health/x"}) {
    Reply reply = Send("GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 page not found\n") << target;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply.nosniff, "nosniff") << target;
  }
  EXPECT_THAT(audit_.Lines(), IsEmpty());
}

TEST_F(ServerTest, SubtreesWithoutTheirSlashAndUncleanPathsAreRedirected) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // Cleaning and the missing slash are settled in one redirect: "/static/../static" cleans to
  // "/static" and goes straight to "/static/". The query is carried over unchanged, a space in the
  // path is encoded as %20, and ".." at the root stays at the root.
  const Case cases[] = {
      {"GET", "/static", "/static/"},
      {"POST", "/static?a=1&b=2", "/static/?a=1&b=2"},
      {"GET", "//health", "/health"},
      {"GET", "/static/./qor.css", "/static/qor.css"},
      {"GET", "/static/x/../qor.css?v=3", "/static/qor.css?v=3"},
      {"GET", "/static/../static", "/static/"},
      {"GET", "/a/../api//generate?token=t", "/api/generate?token=t"},
      {"GET", "/static//a b.css", "/static/a%20b.css"},
      {"GET", "/..", "/"},
  };
  for (const Case& c : cases) {
    Reply reply = Send(c.method, c.target);
    EXPECT_EQ(reply.status, 301) << c.target;
    EXPECT_EQ(reply.location, c.location) << c.target;
  }
  // The reply also has a small HTML body with the link, for clients that do not follow redirects.
  Reply get = Send("GET", "/static");
  EXPECT_EQ(get.body, "<a href=\"/static/\">Moved Permanently</a>.\n\n");
  // The unclean path to the generate route was only redirected; no generation ran on the way.
  EXPECT_EQ(engine_.derivations.load(), 0);
}

TEST_F(ServerTest, StaticFilesGetTheirContentTypeByEnding) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  };
  // The ending is matched with its case, so "UPPER.CSS" falls back to text/plain like an unknown
  // ending. The page itself is also plain text here, with its placeholders unfilled, so fetching
  // it without a token does not reveal one.
  const Case cases[] = {
      {"/static/qor.css", "text/css", "body{}"},
      {"/static/qor.js", "application/javascript", "let x;"},
      {"/static/logo.png", "image/png", "PNG"},
      {"/static/photo.jpg", "image/jpeg", "JPG"},
      {"/static/photo.jpeg", "image/jpeg", "JPEG"},
      {"/static/icon.svg", "image/svg+xml", "<svg/>"},
      {"/static/data.bin", "text/plain", "bin"},
      {"/static/UPPER.CSS", "text/plain", "upper"},
      {"/static/sub/dir.txt", "text/plain", "nested"},
      {"/static/qor.html", "text/plain", kPage},
  };
  for (const Case& c : cases) {
    Reply reply = Send("GET", c.path);  // no token needed
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.content_type, c.type) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
  // A directory answers like a missing file, with or without its slash, so the file tree cannot be
  // listed.
  for (const char* missing : {"/static/", "/static/missing.css", "/static/sub", "/static/sub/"}) {
    Reply reply = Send("GET", missing);
    EXPECT_EQ(reply.status, 404) << missing;
    EXPECT_EQ(reply.body, "404 page not found\n") << missing;
  }
  EXPECT_THAT(audit_.Lines(), IsEmpty());
}

// Meant for probes, which have no token and may call often: no method is refused and the audit log
// stays empty.
TEST_F(ServerTest, HealthAnswersAnyMethodWithoutTokenOrAudit) {
  for (const char* method : {"GET", "POST", "HEAD", "OPTIONS"}) {
    Reply reply = Send(method, "/health");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
  }
  EXPECT_THAT(audit_.Lines(), IsEmpty());
}

// The same server and token, but with a file set that lacks the page.
class MissingPageTest : public ServerTest {
 protected:
  // Static, so the array exists before the base constructor receives it and outlives the server.
  static constexpr EmbeddedFile kNoPage[] = {{"frontend/qor.css", "body{}"}};
  MissingPageTest() : ServerTest(kNoPage) {}
};

// The token is right, so the request gets past the guard and fails at the page itself. The message
// names the embedded path.
TEST_F(MissingPageTest, AnUnreadablePageIsAServerError) {
  Reply reply = Send("GET", "/?token=" + kToken);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Failed to load UI: open frontend/qor.html: file does not exist\n");
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
}

// Development mode reads the files from cmd/qor99/frontend/ under the working directory.
class DevModeTest : public ::testing::Test {
 protected:
  // The embedded files are passed as well, although disk is to be used. Their contents differ from
  // the ones written here, so a reply shows which source it came from. There is no audit logger in
  // this fixture.
  DevModeTest() : server_(kFiles, true, nullptr, engine_.Table()) {
    server_.SetToken(kToken);
    work_.Write("cmd/qor99/frontend/qor.html", "disk page {{VERSION}}");
    work_.Write("cmd/qor99/frontend/qor.css", "disk css");
    work_.Write("cmd/qor99/frontend/data.bin", "disk bin");
    work_.Write("cmd/qor99/frontend/sub/x.js", "disk js");
  }
  // Always a GET without headers, so a test that needs the token puts it in the target.
  Reply Send(const std::string& target) {
    HTTPRequest http = MakeRequest("GET", target);
    Response response;
    server_.Handle(http, "", response);
    return Read(response);
  }

  // First member, so the directory is there before the server is built and goes away after it.
  TempDirectory work_{true};
  FakeEngine engine_;
  Server server_;
};

TEST_F(DevModeTest, FilesComeFromDisk) {
  // The placeholders are filled in a page from disk too.
  EXPECT_EQ(Send("/?token=" + kToken).body, "disk page 2.0.0");
  Reply css = Send("/static/qor.css");
  EXPECT_EQ(css.body, "disk css");
  EXPECT_EQ(css.content_type, "text/css");
  Reply bin = Send("/static/data.bin");
  EXPECT_EQ(bin.body, "disk bin");
  EXPECT_EQ(bin.content_type, "text/plain");
  EXPECT_EQ(Send("/static/sub/x.js").body, "disk js");
  // Embedded-only files, directories and missing files are not found.
  for (const char* missing : {"/static/logo.png", "/static/sub", "/static/missing.css"}) {
    // logo.png exists among the embedded files but not on disk, so its 404 shows that there is no
    // falling back to the embedded set.
    EXPECT_EQ(Send(missing).status, 404) << missing;
  }
}

TEST_F(DevModeTest, AMissingPageIsAServerError) {
  // Removed after the server was built, so the error shows that the page is read when it is
  // requested and not once at construction.
  std::filesystem::remove(work_.path() / "cmd/qor99/frontend/qor.html");
  Reply reply = Send("/?token=" + kToken);
  EXPECT_EQ(reply.status, 500);
  // The text after the last colon comes from the system, so only the beginning is compared.
  EXPECT_THAT(reply.body,
              ::testing::StartsWith("Failed to load UI: open cmd/qor99/frontend/qor.html: "));
}

// --- Start-up configuration and console text ----------------------------------

std::string Captured(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  // GoogleTest holds one capture of standard output at a time, so the action must not call
  // Captured itself.
  action();
  return ::testing::internal::GetCapturedStdout();
}

TEST(ListenAddress, ListenWinsOverExternalWhichWinsOverTrustProxy) {
  struct Case {
    ServerConfig config;
    const char* address;
    const char* output;
  };
  // The port is left at its default except in the one case about port 0.
  auto config = [](const char* mode, bool trust_proxy, const char* listen, int port = 9990) {
    ServerConfig c;
    c.mode = mode;
    c.trust_proxy = trust_proxy;
    c.custom_addr = listen;
    c.port = port;
    return c;
  };
  // A custom address is taken whole, including its port. Without one, external mode listens on all
  // interfaces even when a proxy is trusted. Trusting a proxy in internal mode changes the message
  // but not the address. Port 0 is replaced by 9990, with a warning printed before the usual line.
  const Case cases[] = {
      {config("internal", false, ""), "127.0.0.1:9990", "🔍 Internal mode, using: 127.0.0.1:9990\n"},
      {config("external", false, ""), "0.0.0.0:9990", "🔍 External mode, using: 0.0.0.0:9990\n"},
      {config("internal", true, ""), "127.0.0.1:9990",
       "🔍 Trust proxy mode, using: 127.0.0.1:9990\n"},
      {config("external", true, ""), "0.0.0.0:9990", "🔍 External mode, using: 0.0.0.0:9990\n"},
      {config("external", true, "0.0.0.0:8080"), "0.0.0.0:8080",
       "🔍 Using custom address: 0.0.0.0:8080\n"},
      {config("internal", false, "[::1]:7000"), "[::1]:7000",
       "🔍 Using custom address: [::1]:7000\n"},
      {config("internal", false, "", 0), "127.0.0.1:9990",
       "⚠️  Port was 0, using default port 9990\n🔍 Internal mode, using: 127.0.0.1:9990\n"},
  };
  for (const Case& c : cases) {
    std::string address;
    // The action stores its result through the reference, so one call yields both the printed text
    // and the address.
    EXPECT_EQ(Captured([&] { address = getListenAddress(c.config); }), c.output);
    EXPECT_EQ(address, c.address);
  }
}

// A failed lookup counts as no addresses, so the tests then expect the loopback address.
std::vector<std::string> NonLoopbackAddresses() {
  auto addresses = http::LocalIPv4Addresses();
  return addresses ? *addresses : std::vector<std::string>{};
}

class BannerTest : public ::testing::Test {
 protected:
  // Builds a new server for each call, so one test can compare several configurations without
  // anything carried over.
  std::string Banner(const char* mode, bool trust_proxy, const char* listen,
                     const char* external_url = "", bool dev = false) {
    Server server(kFiles, dev, nullptr, engine_.Table());
    ServerConfig config;
    config.mode = mode;
    config.trust_proxy = trust_proxy;
    config.custom_addr = listen;
    config.external_url = external_url;
    // Setting the configuration can print lines of its own; they are captured and dropped to keep
    // them out of the banner.
    Captured([&] { server.SetConfig(config); });
    // A short token keeps the expected URLs readable.
    server.SetToken("tok");
    return Captured([&] { server.displayServerInfo(); });
  }
  FakeEngine engine_;
};

TEST_F(BannerTest, InternalModeShowsLocalURLsAndNoWarning) {
  std::string banner = Banner("internal", false, "");
  std::string rule;
  // Appended in a loop because the line character takes several bytes in UTF-8, which the fill
  // constructor for single chars cannot produce.
  for (int i = 0; i < 60; ++i) rule += "─";
  // Compares everything before the first API heading exactly. The colour code at the end already
  // belongs to that heading, since the cut is made at its indentation.
  EXPECT_EQ(banner.substr(0, banner.find("   🔧")),
            "\n\033[38;5;51m🌐 WEB GUI STARTED\033[0m\n" + rule +
                "\n   📍 Listening on: 127.0.0.1:9990\n   🔗 Access URLs (with token):\n"
                "      • http://127.0.0.1:9990/?token=tok\n      • "
                "http://localhost:9990/?token=tok\n\n\033[38;5;46m");
  EXPECT_THAT(
      banner,
      HasSubstr("\033[38;5;46m   🔧 Server Management APIs:\033[0m\n"
                "      • POST /api/generate-with-proof              - Generate wallet mnemonic "
                "(ZERO-KNOWLEDGE)\n"));
  EXPECT_THAT(
      banner,
      HasSubstr(
          "      • GET  /register-server                      - Server registration page\n\n" +
          rule +
          "\n\n   📋 Copy the URL above and open in your browser\n"
          "      Press Ctrl+C to exit the server\n\n"));
  // Both notices depend on the configuration, so their absence is checked as well.
  EXPECT_THAT(banner, Not(HasSubstr("SECURITY WARNING")));
  EXPECT_THAT(banner, Not(HasSubstr("DEVELOPMENT MODE")));
}

TEST_F(BannerTest, ExternalListenAddressShowsItsPortHostURLsAndTheWarning) {
  // The URLs take port 8080 from the listen address. The external URL is shown as given, with no
  // port added.
  std::string banner = Banner("external", false, "0.0.0.0:8080", "https://qor99.example.com");
  EXPECT_THAT(banner, HasSubstr("   📍 Listening on: 0.0.0.0:8080\n"));
  // Runs zero times on a machine without other addresses; the loopback URLs are still checked
  // below.
  for (const std::string& address : NonLoopbackAddresses()) {
    EXPECT_THAT(banner, HasSubstr("      • http://" + address + ":8080/?token=tok\n"));
  }
  EXPECT_THAT(
      banner,
      HasSubstr(
          "      • http://127.0.0.1:8080/?token=tok\n      • http://localhost:8080/?token=tok\n"
          "      • https://qor99.example.com/?token=tok\n"));
  EXPECT_THAT(
      banner,
      HasSubstr("\n\n\033[38;5;196m    ⚠️ SECURITY WARNING: External access enabled!\033[0m\n"
                "      • Use firewall rules to restrict access\n"
                "      • Consider using HTTPS in production\n\n"));
}

// Trusting a proxy removes the warning in external mode. The last call shows the opposite case:
// internal mode still warns when the custom address is not a loopback one.
TEST_F(BannerTest, TrustProxySilencesTheWarning) {
  EXPECT_THAT(Banner("external", true, ""), Not(HasSubstr("SECURITY WARNING")));
  EXPECT_THAT(Banner("internal", true, ""), Not(HasSubstr("SECURITY WARNING")));
  EXPECT_THAT(Banner("internal", false, "192.0.2.1:9000"), HasSubstr("SECURITY WARNING"));
}

// Port 0, a port that is no number and a missing port all fall back to 9990. Of "80x" the leading
// digits are used, which gives 80.
TEST_F(BannerTest, PortComesFromTheListenAddressWithFallbacks) {
  EXPECT_THAT(Banner("internal", false, "127.0.0.1:0"),
              HasSubstr("http://127.0.0.1:9990/?token=tok"));
  EXPECT_THAT(Banner("internal", false, "127.0.0.1:80x"),
              HasSubstr("http://127.0.0.1:80/?token=tok"));
  EXPECT_THAT(Banner("internal", false, "127.0.0.1:http"),
              HasSubstr("http://127.0.0.1:9990/?token=tok"));
  EXPECT_THAT(Banner("internal", false, "127.0.0.1"),
              HasSubstr("http://127.0.0.1:9990/?token=tok"));
  EXPECT_THAT(
      Banner("internal", false, "", "", true),
      HasSubstr(
          "\033[38;5;226m   🛠️  DEVELOPMENT MODE - serving frontend from disk\033[0m\n"));
}

// Neither token nor configuration is set, so the summary must not need them.
TEST(EndpointSummary, ListsTheGenerationEndpoints) {
  FakeEngine engine;
  Server server(kFiles, false, nullptr, engine.Table());
  EXPECT_EQ(Captured([&] { server.PrintEndpointSummary(); }),
            "\n📋 Registered API endpoints:\n"
            "   PROOF-BASED (ZERO-KNOWLEDGE):\n"
            "   POST /api/generate-with-proof              - Generate wallet mnemonic from proof\n"
            "   POST /api/get-base-mnemonic-with-proof     - Get base identity mnemonic from proof "
            "(stores in session)\n"
            "   POST /api/identity/from-mnemonic           - Get identity from session + index\n"
            "\n"
            "   LEGACY (DIRECT SECRET - DEPRECATED):\n"
            "   POST /api/get-base-mnemonic                - Get base identity mnemonic (direct)\n"
            "   POST /api/server/generate                  - Generate wallet mnemonic (direct)\n"
            "\n");
}

// Each expectation drops the source that won before it: the external URL, then the base URL, then
// the request host, then an address of this machine.
TEST(BaseURL, FirstApplicableRuleWins) {
  FakeEngine engine;
  auto make = [&](const char* mode, const char* external, const char* base, const char* host) {
    auto server = std::make_unique<Server>(kFiles, false, nullptr, engine.Table());
    ServerConfig config;
    config.mode = mode;
    config.external_url = external;
    Captured([&] { server->SetConfig(config); });
    // Empty arguments skip the setter, so the server is left as if that source had never been set.
    if (*base) server->SetBaseURL(base);
    if (*host) server->SetRequestHost(host);
    return server;
  };
  EXPECT_EQ(make("internal", "https://ext.example", "http://base", "host:1")->getBaseURL(),
            "https://ext.example");
  EXPECT_EQ(make("internal", "", "http://base:9990", "host:1")->getBaseURL(), "http://base:9990");
  EXPECT_EQ(make("internal", "", "", "host:1")->getBaseURL(), "http://host:1");
  EXPECT_EQ(make("internal", "", "", "https://proxy")->getBaseURL(), "https://proxy");
  EXPECT_EQ(make("internal", "", "", "http://plain")->getBaseURL(), "http://plain");
  EXPECT_EQ(make("internal", "", "", "")->getBaseURL(), "http://127.0.0.1:9990");
  // The expected value depends on the machine: its first non-loopback address, or the loopback
  // address if there is none.
  std::vector<std::string> local = NonLoopbackAddresses();
  EXPECT_EQ(make("external", "", "", "")->getBaseURL(),
            local.empty() ? "http://127.0.0.1:9990" : "http://" + local.front() + ":9990");
}

// Links handed out in answer to a request (the registration URL of setup,
// the registration page's, the verification URL of a sign-in) follow one
// rule: the external URL, else the host the caller reached the service at,
// else an address of this host with the port the service listens on. The
// address detected at start (which assumes the default port) is not used.
TEST(BaseURL, LinksGoWhereTheCallerReachedTheService) {
  FakeEngine engine;
  // Builds a request that carries at most a Host header, so a link can come from nowhere but the
  // configuration, that header or the listen address.
  auto link = [&](const char* mode, const char* listen, const char* external, const char* host) {
    Server server(kFiles, false, nullptr, engine.Table());
    ServerConfig config;
    config.mode = mode;
    config.custom_addr = listen;
    config.external_url = external;
    Captured([&] { server.SetConfig(config); });
    server.SetBaseURL("http://192.0.2.10:9990");  // as detected in external mode
    HTTPRequest http;
    if (*host) http.headers.emplace("Host", host);
    return server.LinkBaseURL(http);
  };
  // The Host header wins over the base URL set in the helper; otherwise this would give port 9990.
  EXPECT_EQ(link("external", "127.0.0.1:9446", "", "127.0.0.1:9446"), "http://127.0.0.1:9446");
  EXPECT_EQ(link("internal", "", "", "qor.lan:9990"), "http://qor.lan:9990");
  EXPECT_EQ(link("external", "127.0.0.1:9446", "https://qor.example.com", "127.0.0.1:9446"),
            "https://qor.example.com");
  // Without a usable Host header: the listening port.
  EXPECT_EQ(link("internal", "127.0.0.1:9446", "", ""), "http://127.0.0.1:9446");
  // A space and a slash cannot be part of a host, so the header is ignored as if it were absent
  // instead of ending up in a link.
  EXPECT_EQ(link("internal", "127.0.0.1:9446", "", "bad host/x"), "http://127.0.0.1:9446");
  EXPECT_EQ(link("internal", "", "", ""), "http://127.0.0.1:9990");
  std::vector<std::string> local = NonLoopbackAddresses();
  // External mode without a Host header gives this machine's first address with port 8080 from the
  // listen address, not the default port.
  EXPECT_EQ(link("external", "0.0.0.0:8080", "", ""),
            local.empty() ? "http://127.0.0.1:8080" : "http://" + local.front() + ":8080");
}

TEST(RequestHost, IsSharedSafelyBetweenRequests) {
  FakeEngine engine;
  Server server(kFiles, false, nullptr, engine.Table());
  // Declared after the server, so the threads are joined by their destructors before the server is
  // destroyed.
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes while the threads run; the
    // server is shared by reference on purpose.
    writers.emplace_back([&server, t] {
      for (int i = 0; i < 2000; ++i) {
        server.SetRequestHost("host-" + std::to_string(t) + ":" + std::to_string(i));
        // Another thread may have set the host in between, so the test checks just the common
        // beginning. A torn or half-written value could break it.
        EXPECT_THAT(server.getBaseURL(), ::testing::StartsWith("http://host-"));
      }
    });
  }
}

}  // namespace
}  // namespace qor99::web
