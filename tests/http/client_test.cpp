// The outgoing client against a peer on a loopback port that answers as told.
#include "http/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qor99::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Accepts one connection, reads one request (headers and a Content-Length
// body), and answers with `reply`; with an empty reply it answers nothing and
// holds the connection until the client closes it.
class LoopbackPeer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once: the kernel queues the connection until the thread accepts it.
  explicit LoopbackPeer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back
    // below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackPeer() {
    // Serve ends only after a client has connected, and with an empty reply only after that client
    // has closed, so a test that never connects would block here. The listener is closed after the
    // join because the thread accepts on it.
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request as received.
  std::string Request() { return request_.get_future().get(); }

 private:
  void Serve() {
    int connection = ::accept(listener_, nullptr, nullptr);
    std::string text;
    char buffer[4096];
    // No known end yet: npos keeps the loop reading until the blank line after the headers has
    // arrived.
    size_t wanted = std::string::npos;
    for (ssize_t n;
         text.size() < wanted && (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
      size_t end = text.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t at = text.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. For the
        // body {"a":1} the length is 7, so wanted is the header end plus 4 for the blank line plus
        // 7. Without the header the request ends at the blank line.
        size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
        wanted = end + 4 + length;
      }
    }
    request_.set_value(text);
    // The client may hang up before the whole reply is sent; MSG_NOSIGNAL makes that a failed
    // send, not a SIGPIPE that kills the test.
    if (!reply_.empty()) {
      ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    } else {
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(connection);
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  // Carries the request from the serving thread to the test. Its future can be taken once, so
  // Request may be called once per peer.
  std::promise<std::string> request_;
  std::thread thread_;
};

TEST(HTTPClient, PostsJSONAndReadsTheReply) {
  LoopbackPeer peer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
      "{\"ok\":true}\n");
  HTTPClient client;
  Result<ClientReply> reply = client.PostJSON(peer.url("/auth-callback/abc"), "{\"a\":1}", 30s);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.View(), "{\"ok\":true}\n");
  EXPECT_EQ(reply->headers.find("content-type")->second, "application/json");
  std::string request = peer.Request();
  EXPECT_THAT(request, StartsWith("POST /auth-callback/abc HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_THAT(request, ::testing::EndsWith("\r\n\r\n{\"a\":1}"));
}

TEST(HTTPClient, RedirectsAreNotFollowed) {
  // The target is in a range reserved for documentation, so only an unfollowed redirect gives the
  // 302 expected below.
  LoopbackPeer peer(
      "HTTP/1.1 302 Found\r\nLocation: http://192.0.2.1/\r\nContent-Length: 0\r\n\r\n");
  HTTPClient client;
  Result<ClientReply> reply = client.PostJSON(peer.url("/x"), "{}", 30s);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 302);
}

TEST(HTTPClient, OneDeadlineCoversTheWholeExchange) {
  // The empty reply makes the peer take the request and stay silent, so the 50 ms run out while
  // the client waits for an answer.
  LoopbackPeer silent("");
  HTTPClient client;
  Result<ClientReply> reply = client.PostJSON(silent.url("/slow"), "{}", 50ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), silent.url("/slow") + ": timed out");
}

TEST(HTTPClient, LargeRepliesAndOtherSchemesFail) {
  LoopbackPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  HTTPClient client;
  // The last argument caps the reply at 10 bytes, against the 100 the peer sends.
  Result<ClientReply> large = client.PostJSON(peer.url("/big"), "{}", 30s, 10);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(), peer.url("/big") + ": reply too large");

  Result<ClientReply> tls = client.PostJSON("https://127.0.0.1/x", "{}", 30s);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), "https://127.0.0.1/x: unsupported URL scheme");
}

}  // namespace
}  // namespace qor99::http
