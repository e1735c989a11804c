// Hostile requests to the running service, sent over a plain socket (no HTTP
// library in between, so the bytes are exactly these): the service refuses
// them with a 4xx answer and goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "web_program.h"

namespace qor99::web {
namespace {

using testing::WebProgram;

struct Reply {
  int status = -1;  // -1: no status line came back
  std::string body;
};

// One exchange on a fresh connection that the request asks to close. The
// whole request is offered even if the service answers early and stops
// reading; the reply is read until the service closes (60 s at most).
Reply Exchange(int port, const std::string& request) {
  // Until a full status line is read, each early return hands back status -1, which no check in
  // this file accepts.
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  // A send or recv that times out returns -1 and so ends its loop below. A silent service then
  // shows up as status -1 instead of blocking the test run.
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  for (size_t sent = 0; sent < request.size();) {
    // One send may take only part of a large body, so the loop goes on from the bytes already
    // sent. Without MSG_NOSIGNAL, writing to a connection the service has closed would raise
    // SIGPIPE and end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service may refuse before it has read everything
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  // Both a close (0) and an error or time-out (-1) end the loop, and what arrived before that is
  // kept.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  ::close(fd);
  // The prefix takes 9 characters and the code 3, so 12 is the least that holds both: "HTTP/1.1
  // 400 Bad Request" yields "400" at offset 9.
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  // The body is taken as it came on the wire, with no decoding. If the blank line is missing it
  // stays empty although the status is set.
  if (size_t end = raw.find("\r\n\r\n"); end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

// The length counts bytes, so nested or invalid UTF-8 bodies are declared exactly as sent. The
// target goes into the request line unescaped.
std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

const std::string kProof = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "qor99-hostile-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // name only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    port_ = testing::FreePort();
    program_ =
        std::make_unique<WebProgram>(QOR99_PROGRAM,
                                     std::vector<std::string>{"--web", "internal", "--listen",
                                                              "127.0.0.1:" + std::to_string(port_)},
                                     directory_, port_);
    ASSERT_TRUE(program_->running()) << program_->Err();
    token_ = program_->Token();
    // Without a proper token, a 4xx could come from the access check instead of the body, and the
    // nesting test would prove nothing.
    ASSERT_EQ(token_.size(), 64u) << program_->Err();
  }
  void TearDown() override {
    // The program was started in this directory, so it is ended before the directory is removed.
    program_.reset();
    std::filesystem::remove_all(directory_);
  }

  Reply PostWithToken(const std::string& path, const std::string& body) {
    return Exchange(port_, Post(path + "?token=" + token_, body));
  }
  // Asks on a new connection and also looks at the process, so a failure tells a program that
  // ended from one that runs but no longer answers.
  void ExpectHealthy() {
    Reply health = Exchange(port_, Get("/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
    EXPECT_TRUE(program_->running()) << program_->Err();
  }

  std::filesystem::path directory_;
  int port_ = 0;
  std::unique_ptr<WebProgram> program_;
  std::string token_;
};

TEST_F(HostileInputTest, DeeplyNestedBodiesAreRefusedAndTheServiceGoesOn) {
  // A parser that calls itself once per level would go 200,000 calls deep on these bodies.
  constexpr int kDepth = 200000;
  std::string arrays(kDepth, '[');
  arrays += std::string(kDepth, ']');
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  // The inner 1 and the matching braces make this valid JSON, as the balanced arrays are, so bad
  // syntax cannot be the reason for refusing either.
  objects += "1" + std::string(kDepth, '}');
  std::string mixed = "{\"proof\":\"" + kProof + "\",\"mode\":";
  for (int i = 0; i < kDepth; ++i) mixed += i % 2 == 0 ? "[" : "{\"k\":";  // never closed
  struct Case {
    const char* what;
    const char* path;
    // Only a reference, to avoid copying the large bodies; the strings above must outlive this
    // array.
    const std::string& body;
  } cases[] = {
      {"arrays", "/api/generate-with-proof", arrays},
      {"objects", "/api/get-base-mnemonic-with-proof", objects},
      {"mixed, open", "/api/server/generate", mixed},
  };
  for (const Case& c : cases) {
    Reply reply = PostWithToken(c.path, c.body);
    // The lower bound also rejects -1, so a connection dropped without an answer fails the test.
    EXPECT_GE(reply.status, 400) << c.what;
    EXPECT_LT(reply.status, 500) << c.what;
    ExpectHealthy();
  }
}

TEST_F(HostileInputTest, BIP39CountsOtherThan12And24AreRefusedBeforeAnyDerivation) {
  // The count must come back digit for digit. Cut to 32 bits, 2147483648 would return as
  // -2147483648 and the comparison would fail.
  auto error = [](const std::string& count) {
    return "{\"error\":\"invalid BIP39 word count: " + count + " (must be 12 or 24)\"}\n";
  };
  // Covers values below, between and beside the two accepted counts, then one past the 32-bit
  // maximum and both ends of the 64-bit range. BIP39 itself defines 18 words, but this service
  // refuses them.
  for (const std::string count :
       {"-1", "0", "13", "18", "2147483648", "-9223372036854775808", "9223372036854775807"}) {
    Reply proof =
        PostWithToken("/api/generate-with-proof",
                      "{\"proof\":\"" + kProof + "\",\"mode\":1,\"wordCount\":" + count + "}");
    EXPECT_EQ(proof.status, 400) << count;
    EXPECT_EQ(proof.body, error(count));
    Reply direct = PostWithToken(
        "/api/server/generate",
        "{\"secret\":\"correct horse battery\",\"mode\":1,\"wordCount\":" + count + "}");
    EXPECT_EQ(direct.status, 400) << count;
    EXPECT_EQ(direct.body, error(count));
    // The older reply style answers every refusal with 200 and "success" false.
    Reply older = PostWithToken("/api/generate",
                                "{\"secret\":\"correct horse battery\",\"mode\":1,"
                                "\"wordCount\":" +
                                    count + "}");
    EXPECT_EQ(older.status, 200) << count;
    EXPECT_EQ(older.body, "{\"success\":false,\"error\":\"invalid BIP39 word count: " + count +
                              " (must be 12 or 24)\"}\n");
  }
  // The same request with an accepted count succeeds, which shows that the refusals above came
  // from the count alone.
  for (const std::string count : {"12", "24"}) {
    Reply proof =
        PostWithToken("/api/generate-with-proof",
                      "{\"proof\":\"" + kProof + "\",\"mode\":1,\"wordCount\":" + count + "}");
    EXPECT_EQ(proof.status, 200) << count;
  }
  ExpectHealthy();
}

TEST_F(HostileInputTest, InvalidUtf8InATextIsReadAsReplacementCharacters) {
  // The bad byte reads as U+FFFD (three bytes), so the proof is no longer 64
  // characters: the request itself is valid.
  Reply reply = PostWithToken("/api/generate-with-proof",
                              "{\"proof\":\"" + kProof.substr(0, 63) + "\xff\",\"wordCount\":9}");
  // 63 digits and the three replacement bytes make 66 bytes. Counted as characters they would
  // still be 64, so this answer depends on the length being taken in bytes.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"Invalid proof length\"}\n");
}

}  // namespace
}  // namespace qor99::web
