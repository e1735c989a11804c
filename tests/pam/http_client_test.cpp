// The module's HTTP client against canned loopback servers: the requests it
// sends, and its bounds - no redirects, no proxy from the environment, replies
// capped at 64 KiB, time limits - with the kind of failure each gives.
#include "pam/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "canned_server.h"
#include "pam/failure.h"
#include "pam/signin_client.h"

namespace qor99::pam {
namespace {

using testing::CannedServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 64 characters, long enough to be unmistakable when a test searches a request or an error message
// for it.
constexpr std::string_view kCode =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ServiceURL loopback(int port) {
  Result<ServiceURL> url = ParseServiceURL("http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(url);
  return *url;
}

// A failed creation is recorded with its message and gives null; the message is built only when
// the check fails.
std::unique_ptr<HTTPClient> clientFor(int port, HTTPLimits limits = {}) {
  Result<std::unique_ptr<HTTPClient>> client = HTTPClient::Create(loopback(port), "", limits);
  EXPECT_TRUE(client) << client.error().Message();
  return client ? std::move(*client) : nullptr;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  // Built before each test body and destroyed after it, so it outlives the clients that the body
  // creates.
  CurlSession curl_session;
};

TEST_F(HTTPClientTest, SignInRequestsAsTheServiceExpectsThem) {
  // One reply serves all three calls: Collect reads it as pending, Cancel accepts it, and Open
  // must reject it.
  CannedServer service(CannedServer::Reply(200, R"({"status":"pending"})"));
  std::unique_ptr<HTTPClient> http = clientFor(service.Port());
  SignInClient client(*http);
  Result<SignInOutcome> outcome = client.Collect(kCode);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(outcome->state, SignInState::kPending);
  ASSERT_TRUE(client.Cancel(kCode));
  EXPECT_FALSE(client.Open("a:b.kavo", "gate:22", ""));  // not an init reply

  std::vector<CannedServer::Request> requests = service.Requests();
  // Checked with ASSERT because the indexes below depend on it. The server handles one connection
  // at a time, so the order of requests is the order of the calls.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].head,
              StartsWith("GET /api/auth/result?code=" + std::string(kCode) + " HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1].head, StartsWith("POST /api/auth/cancel HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1].head, HasSubstr("\r\nContent-Type: application/json"));
  // The raw string ends at )" and so yields {"code":" with its last quote; the code and the
  // closing quote and brace follow.
  EXPECT_EQ(requests[1].body, R"({"code":")" + std::string(kCode) + "\"}");
  // The empty third argument of Open leaves no field in the body.
  EXPECT_EQ(requests[2].body, R"({"username":"a:b.kavo","server_addr":"gate:22"})");
  for (const auto& request : requests) {
    // The leading "\r\n" ties the match to the start of a header line, so the same text inside
    // another header's value does not pass.
    EXPECT_THAT(request.head, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(service.Port())));
    EXPECT_THAT(request.head, HasSubstr("\r\nUser-Agent: pam_qor99/"));
  }
}

TEST_F(HTTPClientTest, ARedirectIsAnAnswerNotAWayElsewhere) {
  // Following the redirect would end in an "approved" answer here, so this server's empty request
  // list shows that the client stayed where it was.
  CannedServer elsewhere(CannedServer::Reply(200, R"({"status":"approved"})"));
  CannedServer service(CannedServer::Reply(
      302, "", "Location: http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/\r\n"));
  std::unique_ptr<HTTPClient> http = clientFor(service.Port());
  Result<HTTPReply> reply = http->Get("/api/auth/result?code=" + std::string(kCode));
  // At the HTTP level a 302 is a successful exchange with its status passed on; only SignInClient,
  // asked next, turns it into a failure.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_TRUE(elsewhere.Requests().empty());
  Result<SignInOutcome> outcome = SignInClient(*http).Collect(kCode);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(FailureOf(outcome.error()), Failure::kRefused);
}

TEST_F(HTTPClientTest, NoProxyFromTheEnvironment) {
  CannedServer proxy(CannedServer::Reply(200, R"({"status":"expired"})"));
  CannedServer service(CannedServer::Reply(200, R"({"status":"pending"})"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy_url.c_str(), 1);
  }
  // Created while the variables are set, so the test covers a proxy picked up at creation as well
  // as one picked up by the request.
  std::unique_ptr<HTTPClient> http = clientFor(service.Port());
  Result<HTTPReply> reply = http->Get("/health");
  // The environment belongs to the whole process. It is cleared before the assertions, since a
  // failing ASSERT returns at once and would leave the proxy to later tests.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(HTTPClientTest, RepliesOver64KiBAreRefused) {
  // The limit is inclusive: a body of exactly 65536 bytes passes, and the first case below has
  // 65537.
  CannedServer exact(CannedServer::Reply(200, std::string(64 * 1024, 'x')));
  Result<HTTPReply> fits = clientFor(exact.Port())->Get("/");
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->body.size(), 64u * 1024);

  // Announced by its length, and not announced (read until the connection closes).
  for (const std::string& reply :
       {CannedServer::Reply(200, std::string(64 * 1024 + 1, 'x')),
        "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(70 * 1024, 'x'),
        "HTTP/1.1 200 X\r\nX-Filler: " + std::string(70 * 1024, 'x') + "\r\n\r\n"}) {
    // The third reply has no body, only a 70 KiB header line, so the cap has to cover headers too.
    // All three must give kBadReply, not a connection failure.
    CannedServer large(reply);
    Result<HTTPReply> refused = clientFor(large.Port())->Get("/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(FailureOf(refused.error()), Failure::kBadReply) << refused.error().Message();
  }
}

TEST_F(HTTPClientTest, FailuresAreBoundedAndCarryNoCode) {
  CannedServer silent("");  // reads the request, never answers
  // The silent server holds the connection until the client gives up, so short limits are passed
  // to keep the test quick.
  Result<HTTPReply> hung =
      clientFor(silent.Port(), {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)})
          ->Get("/api/auth/result?code=" + std::string(kCode));
  ASSERT_FALSE(hung);
  // A timeout is the same kind of failure as a refused connection below; the message tells them
  // apart.
  EXPECT_EQ(FailureOf(hung.error()), Failure::kUnreachable);
  EXPECT_THAT(hung.error().Message(), HasSubstr("timed out"));
  EXPECT_THAT(hung.error().Message(), Not(HasSubstr(std::string(kCode))));

  // The server is destroyed at the end of the inner block, which closes its listening socket. The
  // port number outlives it and then leads to a refused connection.
  int closed_port = 0;
  {
    CannedServer gone("x");
    closed_port = gone.Port();
  }
  Result<HTTPReply> refused =
      clientFor(closed_port)->Get("/api/auth/result?code=" + std::string(kCode));
  ASSERT_FALSE(refused);
  EXPECT_EQ(FailureOf(refused.error()), Failure::kUnreachable);
  // The message names host and port but not the path, which is where the code would appear.
  EXPECT_THAT(refused.error().Message(),
              StartsWith("127.0.0.1:" + std::to_string(closed_port) + ": "));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr(std::string(kCode))));
}

TEST_F(HTTPClientTest, TLSFailuresAreTheirOwnKind) {
  // A server that speaks plain HTTP where TLS is expected fails the handshake.
  CannedServer plain(CannedServer::Reply(200, "{}"), true);
  // The server must send at once: a TLS client opens with a handshake message, not an HTTP head,
  // so a server waiting for the head would leave both sides waiting.
  Result<ServiceURL> url = ParseServiceURL("https://127.0.0.1:" + std::to_string(plain.Port()));
  ASSERT_TRUE(url);
  Result<std::unique_ptr<HTTPClient>> client = HTTPClient::Create(*url, "");
  // Creation succeeds, as the handshake takes place only with the first request.
  ASSERT_TRUE(client);
  Result<HTTPReply> reply = (*client)->Get("/health");
  ASSERT_FALSE(reply);
  EXPECT_EQ(FailureOf(reply.error()), Failure::kUntrusted) << reply.error().Message();
}

TEST_F(HTTPClientTest, PlainHTTPToANameNeedsLoopbackAddressesOnly) {
  // localhost has loopback addresses only (looked up in /etc/hosts).
  Result<ServiceURL> url = ParseServiceURL("http://localhost:9");
  ASSERT_TRUE(url);
  // The test starts no server on port 9, so creation has to succeed without anyone answering
  // there.
  EXPECT_TRUE(HTTPClient::Create(*url, ""));
}

}  // namespace
}  // namespace qor99::pam
