// HTTPS: loading and checking the certificate and key, and the listener
// speaking TLS over real sockets (what it offers, what it refuses, and the
// clients that never finish a handshake or speak plain HTTP to it).
#include "http/tls.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/tls_context.h"
#include "support.h"
#include "support/eventually.h"
#include "web/server.h"
#include "web/test_certificate.h"

namespace qor99::web {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

// A file of many TLS records, none like the one before.
std::string patterned(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7919 + i / 26) % 26);
  return text;
}
const std::string kLargeFile = patterned(300 * 1024 + 17);
const EmbeddedFile kFiles[] = {{"frontend/qor.html", "page {{TOKEN}}"},
                               {"frontend/qor.css", "body{}"},
                               {"frontend/large.txt", kLargeFile}};
constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kWorldReadable = kPrivate | fs::perms::group_read | fs::perms::others_read;

// A certificate and key written into a temporary directory.
struct PairOnDisk {
  PairOnDisk() : pair(MakeTestCertificate()) {
    WriteFileWithMode(cert(), pair.certificate_pem, kWorldReadable);
    WriteFileWithMode(key(), pair.key_pem, kPrivate);
  }
  fs::path cert() const { return directory.path() / "cert.pem"; }
  fs::path key() const { return directory.path() / "key.pem"; }
  fs::path file(const std::string& name) const { return directory.path() / name; }

  TempDirectory directory;
  TestCertificate pair;
};

TEST(LoadTLSContext, AcceptsAMatchingPairWithAPrivateKey) {
  PairOnDisk files;
  Result<std::shared_ptr<http::TLSContext>> loaded =
      http::LoadTLSContext(files.cert().string(), files.key().string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  SSL_CTX* native = (*loaded)->Context().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  const uint64_t options = SSL_CTX_get_options(native);
  EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);
  EXPECT_TRUE(options & SSL_OP_NO_RENEGOTIATION);
  EXPECT_TRUE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
  EXPECT_TRUE(options & SSL_OP_CLEANSE_PLAINTEXT);
  EXPECT_TRUE(SSL_CTX_get_mode(native) & SSL_MODE_RELEASE_BUFFERS);
  // Owner read-only is as good as read-write.
  fs::permissions(files.key(), fs::perms::owner_read);
  EXPECT_TRUE(http::LoadTLSContext(files.cert().string(), files.key().string()));
}

TEST(LoadTLSContext, RefusesWhatCannotServe) {
  PairOnDisk files;
  const std::string cert = files.cert().string();
  const std::string key = files.key().string();
  TestCertificate other = MakeTestCertificate();
  WriteFileWithMode(files.file("other-key.pem"), other.key_pem, kPrivate);
  WriteFileWithMode(files.file("open-key.pem"), files.pair.key_pem, kWorldReadable);
  WriteFileWithMode(files.file("group-key.pem"), files.pair.key_pem,
                    kPrivate | fs::perms::group_read);
  WriteFileWithMode(files.file("garbage.pem"), "not a certificate\n", kPrivate);
  WriteFileWithMode(files.file("huge.pem"), std::string(http::kMaxTLSFileBytes + 1, 'A'), kPrivate);
  WriteFileWithMode(files.file("encrypted-key.pem"),
                    "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
                    "-----END ENCRYPTED PRIVATE KEY-----\n",
                    kPrivate);
  ASSERT_EQ(::mkfifo(files.file("fifo").c_str(), 0600), 0);
  const std::string dir = files.directory.path().string();
  auto at = [&](const char* name) { return files.file(name).string(); };

  struct Case {
    std::string cert, key, message;
  } cases[] = {
      {at("missing.pem"), key,
       "TLS certificate " + at("missing.pem") + ": no such file or directory"},
      {cert, at("missing.pem"), "TLS key " + at("missing.pem") + ": no such file or directory"},
      {cert, at("open-key.pem"),
       "TLS key " + at("open-key.pem") + " is open to group or others (mode 0644); make it " +
           "private: chmod 600 " + at("open-key.pem")},
      {cert, at("group-key.pem"),
       "TLS key " + at("group-key.pem") + " is open to group or others (mode 0640); make it " +
           "private: chmod 600 " + at("group-key.pem")},
      {cert, at("other-key.pem"),
       "TLS key " + at("other-key.pem") + " does not belong to the certificate " + cert},
      {at("garbage.pem"), key, "TLS certificate " + at("garbage.pem") + ": "},
      {cert, at("garbage.pem"), "TLS key " + at("garbage.pem") + ": "},
      {key, key, "TLS certificate " + key + ": "},
      {at("huge.pem"), key, "TLS certificate " + at("huge.pem") + ": larger than 1048576 bytes"},
      {cert, at("encrypted-key.pem"),
       "TLS key " + at("encrypted-key.pem") +
           " is protected by a passphrase; give the key without one"},
      {dir, key, "TLS certificate " + dir + ": not a regular file"},
      {cert, at("fifo"), "TLS key " + at("fifo") + ": not a regular file"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<http::TLSContext>> loaded = http::LoadTLSContext(c.cert, c.key);
    ASSERT_FALSE(loaded) << c.cert << " " << c.key;
    EXPECT_THAT(loaded.error().Message(), StartsWith(c.message));
    if (c.message.ends_with(": ")) {
      EXPECT_GT(loaded.error().Message().size(), c.message.size());
    }
  }
}

TEST(MarkCookieSecure, AddsTheAttributeOnce) {
  EXPECT_EQ(http::MarkCookieSecure("s=1; Path=/; HttpOnly"), "s=1; Path=/; HttpOnly; Secure");
  EXPECT_EQ(http::MarkCookieSecure("s=1"), "s=1; Secure");
  EXPECT_EQ(http::MarkCookieSecure("s=1; secure; Path=/"), "s=1; secure; Path=/");
  EXPECT_EQ(http::MarkCookieSecure("s=1;Secure"), "s=1;Secure");
  EXPECT_EQ(http::MarkCookieSecure("s=1; SECURE"), "s=1; SECURE");
  EXPECT_EQ(http::MarkCookieSecure("s=1; Securely"), "s=1; Securely; Secure");
  EXPECT_EQ(http::MarkCookieSecure("secure=1; Path=/"), "secure=1; Path=/; Secure");
}

// An HTTPS service on a free loopback port, served from a background thread.
class LiveTLSServer {
 public:
  explicit LiveTLSServer(const http::ConnectionLimits& limits = http::ConnectionLimits())
      : server_(kFiles, false, nullptr, engine_.Table()) {
    Result<std::shared_ptr<http::TLSContext>> tls =
        http::LoadTLSContext(files_.cert().string(), files_.key().string());
    if (!tls) ADD_FAILURE() << tls.error().Message();
    ServerConfig config;
    config.custom_addr = "127.0.0.1:0";
    config.limits = limits;
    config.tls = tls.value_or(nullptr);
    std::promise<int> bound;
    ::testing::internal::CaptureStdout();
    server_.SetConfig(config);
    server_.SetToken(kToken);
    thread_ = std::thread([this, &bound] {
      Result<> served = server_.Serve([&bound](int port) { bound.set_value(port); });
      if (!served) bound.set_value(-1);
    });
    port_ = bound.get_future().get();
    startup_output_ = ::testing::internal::GetCapturedStdout();
  }
  ~LiveTLSServer() {
    server_.Stop();
    thread_.join();
  }

  int port() const { return port_; }
  Server& server() { return server_; }
  const std::string& startup_output() const { return startup_output_; }
  const PairOnDisk& files() const { return files_; }

  // A client that checks the service's certificate against the test's own.
  std::unique_ptr<httplib::SSLClient> Client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    client->set_ca_cert_path(files_.cert().c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(30);
    client->set_read_timeout(30);
    return client;
  }

 private:
  PairOnDisk files_;
  FakeEngine engine_;
  Server server_;
  std::thread thread_;
  int port_ = -1;
  std::string startup_output_;
};

TEST(TLSBanner, ExternalAccessWarnsWithoutAskingForHTTPS) {
  PairOnDisk files;
  FakeEngine engine;
  Server server(kFiles, false, nullptr, engine.Table());
  ServerConfig config;
  config.custom_addr = "0.0.0.0:8443";
  config.tls = http::LoadTLSContext(files.cert().string(), files.key().string()).value_or(nullptr);
  ASSERT_NE(config.tls, nullptr);
  ::testing::internal::CaptureStdout();
  server.SetConfig(config);
  server.SetToken(kToken);
  server.displayServerInfo();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("      • https://127.0.0.1:8443/?token=" + kToken + "\n"));
  EXPECT_THAT(out, HasSubstr("      • https://localhost:8443/?token=" + kToken + "\n"));
  EXPECT_THAT(out, HasSubstr("SECURITY WARNING: External access enabled!"));
  EXPECT_THAT(out, HasSubstr("      • Use firewall rules to restrict access\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Consider using HTTPS")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("http://")));
}

// A TLS client over Asio, with settings the test chooses.
class RawTLSClient {
 public:
  explicit RawTLSClient(int port, const std::function<void(SSL_CTX*)>& tune = nullptr)
      : context_(makeContext(tune)), stream_(io_, context_) {
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(port));
    stream_.lowest_layer().connect(endpoint);
    timeval timeout{60, 0};
    ::setsockopt(stream_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                 sizeof timeout);
  }
  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    stream_.handshake(ssl::stream_base::client, ec);
    return ec;
  }
  void Write(const std::string& text) { net::write(stream_, net::buffer(text)); }
  // One reply: its header and a body of its Content-Length.
  std::string ReadResponse() {
    std::string text;
    char buffer[4096];
    size_t wanted = std::string::npos;
    boost::system::error_code ec;
    while (text.size() < wanted && !ec) {
      size_t n = stream_.read_some(net::buffer(buffer), ec);
      text.append(buffer, n);
      size_t end = text.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t at = text.find("Content-Length: ");
        wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(text.substr(at + 16)));
      }
    }
    return text;
  }
  // Everything until the service closes the connection.
  std::string ReadAll() {
    std::string text;
    char buffer[4096];
    boost::system::error_code ec;
    for (size_t n; (n = stream_.read_some(net::buffer(buffer), ec)) > 0 || !ec;)
      text.append(buffer, n);
    return text;
  }
  SSL* native() { return stream_.native_handle(); }
  int fd() { return stream_.lowest_layer().native_handle(); }

 private:
  // The settings go in before the connection's TLS state is made from them.
  static ssl::context makeContext(const std::function<void(SSL_CTX*)>& tune) {
    ssl::context context(ssl::context::tls_client);
    if (tune) tune(context.native_handle());
    return context;
  }

  net::io_context io_;
  ssl::context context_;
  ssl::stream<net::ip::tcp::socket> stream_;
};

// A plain TCP connection, for clients that do not speak TLS.
int connectPlain(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// True when the service has closed the connection, without waiting (nothing
// else is left to read on the connections this is asked of).
bool closedNow(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Reads until the service closes; false when the wait ran out instead.
bool closedByService(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(TLSListener, ServesThePagesAndTheAPIOverHTTPS) {
  LiveTLSServer live;
  ASSERT_GT(live.port(), 0);
  // The port the listener took for "127.0.0.1:0".
  const std::string port = std::to_string(live.port());
  EXPECT_THAT(live.startup_output(),
              HasSubstr("      • https://127.0.0.1:" + port + "/?token=" + kToken + "\n"));
  EXPECT_THAT(live.startup_output(),
              HasSubstr("🚀 Starting HTTPS server on 127.0.0.1:" + port + "\n"));
  EXPECT_EQ(live.server().Scheme(), std::string("https"));
  EXPECT_EQ(live.server().getBaseURL(), "https://127.0.0.1:9990");
  live.server().SetRequestHost("qor99.example.com:9990");
  EXPECT_EQ(live.server().getBaseURL(), "https://qor99.example.com:9990");

  std::unique_ptr<httplib::SSLClient> client = live.Client();
  client->set_keep_alive(true);
  auto health = client->Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
  auto page = client->Get("/?token=" + kToken);
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->body, "page " + kToken);
  // A handler on the worker pool answers over the same connection.
  auto generated = client->Post(
      "/api/generate-with-proof", {{"X-Access-Token", kToken}},
      "{\"proof\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
      "\"wordCount\":9}",
      "application/json");
  ASSERT_TRUE(generated) << httplib::to_string(generated.error());
  EXPECT_EQ(generated->status, 200);
}

TEST(TLSListener, LargeBodiesAndRepliesCrossIntact) {
  LiveTLSServer live;
  std::unique_ptr<httplib::SSLClient> client = live.Client();
  client->set_keep_alive(true);
  const std::string proof =
      "{\"proof\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
      "\"wordCount\":9}";
  const std::string at_limit = proof + std::string(http::kMaxRequestBody - proof.size(), ' ');
  const httplib::Headers token = {{"X-Access-Token", kToken}};
  auto accepted = client->Post("/api/generate-with-proof", token, at_limit, "application/json");
  ASSERT_TRUE(accepted) << httplib::to_string(accepted.error());
  EXPECT_EQ(accepted->status, 200);
  auto large = client->Get("/static/large.txt");
  ASSERT_TRUE(large) << httplib::to_string(large.error());
  EXPECT_EQ(large->status, 200);
  EXPECT_TRUE(large->body == kLargeFile) << large->body.size();
  auto refused =
      client->Post("/api/generate-with-proof", token, at_limit + " ", "application/json");
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 413);
}

TEST(TLSListener, RequestsSentWithTheHandshakeOrPipelinedAreAnswered) {
  LiveTLSServer live;
  RawTLSClient client(live.port());
  ASSERT_FALSE(client.Handshake());
  // Two requests in one write: the second waits in the TLS layer while the
  // first is answered.
  client.Write(
      "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /static/qor.css HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string replies = client.ReadAll();
  EXPECT_THAT(replies, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(replies, HasSubstr("{\"status\":\"ok\",\"version\":\"2.0.0\"}\n"));
  EXPECT_THAT(replies, HasSubstr("\r\n\r\nbody{}"));
}

TEST(TLSListener, RefusesOldProtocolsAndWeakCiphers) {
  LiveTLSServer live;
  struct Case {
    const char* what;
    std::function<void(SSL_CTX*)> tune;
  } cases[] = {
      {"TLS 1.1",
       [](SSL_CTX* context) {
         SSL_CTX_set_security_level(context, 0);
         SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
         SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
       }},
      {"RSA key exchange",
       [](SSL_CTX* context) {
         SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(context, "AES128-GCM-SHA256:AES256-SHA");
       }},
      {"CBC ciphers",
       [](SSL_CTX* context) {
         SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(context, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384");
       }},
  };
  for (const Case& c : cases) {
    RawTLSClient client(live.port(), c.tune);
    EXPECT_TRUE(client.Handshake()) << c.what;
  }
  RawTLSClient modern(live.port(), [](SSL_CTX* context) {
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  });
  ASSERT_FALSE(modern.Handshake());
  EXPECT_STREQ(SSL_get_version(modern.native()), "TLSv1.2");
  EXPECT_THAT(SSL_get_cipher_name(modern.native()), StartsWith("ECDHE-ECDSA-"));
}

TEST(TLSListener, SilentAndPlainHTTPClientsAreClosed) {
  http::ConnectionLimits limits;
  limits.read_timeout = std::chrono::milliseconds(200);
  LiveTLSServer live(limits);

  // Connects and never starts the handshake: dropped at the read deadline.
  int silent = connectPlain(live.port());
  EXPECT_TRUE(closedByService(silent));
  ::close(silent);

  // Starts the handshake and stops half-way: dropped as well.
  int halfway = connectPlain(live.port());
  const unsigned char partial_hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
  ASSERT_EQ(::send(halfway, partial_hello, sizeof partial_hello, MSG_NOSIGNAL),
            ssize_t(sizeof partial_hello));
  EXPECT_TRUE(closedByService(halfway));
  ::close(halfway);

  // Plain HTTP to the HTTPS port: closed at once, without a hang.
  int plain = connectPlain(live.port());
  const std::string request = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(plain, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  EXPECT_TRUE(closedByService(plain));
  ::close(plain);

  // The service goes on serving.
  std::unique_ptr<httplib::SSLClient> client = live.Client();
  auto health = client->Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
}

TEST(TLSListener, AtTheCapIdleConnectionsMakeRoomForNewClients) {
  http::ConnectionLimits limits;
  limits.connections = 4;
  limits.read_timeout = limits.idle_timeout = limits.idle_timeout_under_pressure =
      std::chrono::minutes(10);
  LiveTLSServer live(limits);
  const std::string health = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  // The cap is full: two connections that have not started their handshake,
  // two waiting for their next request after one.
  std::vector<int> silent = {connectPlain(live.port()), connectPlain(live.port())};
  std::vector<std::unique_ptr<RawTLSClient>> clients;
  auto served = [&] {
    clients.push_back(std::make_unique<RawTLSClient>(live.port()));
    if (clients.back()->Handshake()) return false;
    clients.back()->Write(health);
    return clients.back()->ReadResponse().starts_with("HTTP/1.1 200 ");
  };
  ASSERT_TRUE(served());
  ASSERT_TRUE(served());

  // Four new clients are served, each in the place of an idle connection.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(served()) << i;
  auto closed = [&] {
    size_t count = 0;
    for (int fd : silent) count += closedNow(fd) ? 1 : 0;
    for (const auto& client : clients) count += closedNow(client->fd()) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(qor99::test_support::Eventually([&] { return closed() == 4; })) << closed();
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace qor99::web
