// The service over real sockets: start-up output, body limits, redirects on
// the wire, slow clients, and a port that is taken.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "support.h"
#include "support/eventually.h"
#include "support/raw_connection.h"
#include "web/server.h"

namespace qor99::web {
namespace {

using namespace testing;
using qor99::test_support::Eventually;
using qor99::testing::RawConnection;
using ::testing::HasSubstr;

const EmbeddedFile kFiles[] = {{"frontend/qor.html", "page {{TOKEN}}"},
                               {"frontend/qor.css", "body{}"}};
const std::string kProofBody =
    "{\"proof\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"wordCount\":"
    "9}";

// A service on a free loopback port, served from a background thread.
class LiveServer {
 public:
  explicit LiveServer(const audit::Logger* logger = nullptr,
                      const std::string& listen = "127.0.0.1:0",
                      const http::ConnectionLimits& limits = http::ConnectionLimits(),
                      std::function<Derivations(Derivations)> adapt = nullptr,
                      std::string_view trusted_proxies = "")
      : server_(kFiles, false, logger, adapt ? adapt(engine_.Table()) : engine_.Table()) {
    ServerConfig config;
    config.custom_addr = listen;
    config.limits = limits;
    if (!trusted_proxies.empty()) {
      config.trusted_proxies = http::TrustedProxies::Parse(trusted_proxies).value();
    }
    std::promise<int> bound;
    ::testing::internal::CaptureStdout();
    server_.SetConfig(config);
    server_.SetToken(kToken);
    thread_ = std::thread([this, &bound] {
      result_ = server_.Serve([&bound](int port) { bound.set_value(port); });
      if (!result_) bound.set_value(-1);
    });
    port_ = bound.get_future().get();
    startup_output_ = ::testing::internal::GetCapturedStdout();
  }
  ~LiveServer() {
    server_.Stop();
    thread_.join();
  }

  int port() const { return port_; }
  Server& server() { return server_; }
  FakeEngine& engine() { return engine_; }
  const std::string& startup_output() const { return startup_output_; }
  const Result<>& result() const { return result_; }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    return client;
  }

 private:
  FakeEngine engine_;
  Server server_;
  std::thread thread_;
  Result<> result_;
  int port_ = -1;
  std::string startup_output_;
};

TEST(Listener, StartupPrintsItsDiagnosticsAndAuditsTheStart) {
  AuditTrail audit;
  LiveServer live(audit.logger());
  ASSERT_GT(live.port(), 0);
  const std::string& out = live.startup_output();
  EXPECT_THAT(out, HasSubstr("🔍 Using custom address: 127.0.0.1:0\n"
                             "🔍 DEBUG - listenAddr before server start: \"127.0.0.1:0\"\n"
                             "🔍 DEBUG - config.Port: 9990\n"
                             "🔍 DEBUG - config.Mode: internal\n"
                             "🔍 DEBUG - config.CustomAddr: \"127.0.0.1:0\"\n"
                             "🔍 DEBUG - externalURL: \"\"\n\n📋 Registered API endpoints:\n"));
  // Bound first, so the lines name the port taken for "127.0.0.1:0".
  const std::string address = "127.0.0.1:" + std::to_string(live.port());
  EXPECT_THAT(out, HasSubstr("   📍 Listening on: " + address + "\n"));
  EXPECT_THAT(out, HasSubstr("Press Ctrl+C to exit the server\n\n🚀 Starting HTTP server on " +
                             address + "\n"));
  EXPECT_THAT(audit.Lines(),
              ::testing::ElementsAre("WEB_SERVER_START: QOR-99 web server starting - addr=" +
                                     address + ", mode=internal, external="));
}

TEST(Listener, AnswersOverTheWire) {
  LiveServer live;
  httplib::Client client = live.Client();
  auto health = client.Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");

  auto page = client.Get("/?token=" + kToken);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "page " + kToken);

  auto generated = client.Post("/api/generate-with-proof", {{"X-Access-Token", kToken}}, kProofBody,
                               "application/json");
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->status, 200);
  EXPECT_EQ(generated->body, "{\"result\":\"" + FakeWords("e0123w", 9) + "\",\"success\":true}\n");

  auto redirect = client.Get("/static?v=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/static/?v=1");
}

TEST(Listener, UncleanPathsAreRedirectedAsSent) {
  LiveServer live;
  for (const auto& [target, location] : std::vector<std::pair<std::string, std::string>>{
           {"//health", "/health"},
           {"/static/../static/qor.css?x=1", "/static/qor.css?x=1"},
           {"/a%2F..%2Fhealth", "/health"}}) {
    RawConnection connection(live.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(
        connection.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string response = connection.ReadAll();
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 301")) << target;
    EXPECT_THAT(response, HasSubstr("\r\nLocation: " + location + "\r\n")) << target;
  }
}

TEST(Listener, BodiesOverOneMebibyteAreRefusedWithoutBeingKept) {
  LiveServer live;
  httplib::Client client = live.Client();
  client.set_keep_alive(true);
  const httplib::Headers token = {{"X-Access-Token", kToken}};

  // Exactly the limit is read and handled.
  std::string at_limit = kProofBody + std::string(http::kMaxRequestBody - kProofBody.size(), ' ');
  auto accepted = client.Post("/api/generate-with-proof", token, at_limit, "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);

  // One byte more, with a declared length: refused.
  auto declared =
      client.Post("/api/generate-with-proof", token, at_limit + " ", "application/json");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, "{\"error\":\"Request too large\"}\n");
  EXPECT_EQ(declared->get_header_value("Content-Type"), "application/json");

  // Streamed without a length (chunked): refused as well.
  std::string chunk(64 * 1024, ' ');
  auto streamed = client.Post(
      "/api/generate-with-proof", token,
      [&, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
        if (sent >= 2 * http::kMaxRequestBody) {
          sink.done();
          return true;
        }
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "application/json");
  ASSERT_TRUE(streamed) << httplib::to_string(streamed.error());
  EXPECT_EQ(streamed->status, 413);
  EXPECT_EQ(streamed->body, "{\"error\":\"Request too large\"}\n");

  // The connection is still in order afterwards.
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(Listener, SlowClientsDoNotStarveQuickRequests) {
  LiveServer live;
  // Each of these holds a connection open in the middle of a request body.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    auto connection = std::make_unique<RawConnection>(live.port());
    ASSERT_TRUE(connection->connected()) << i;
    ASSERT_TRUE(connection->Send(
        "POST /api/generate HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{\"se"));
    slow.push_back(std::move(connection));
  }
  httplib::Client client = live.Client();
  for (int i = 0; i < 5; ++i) {
    auto health = client.Get("/health");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
  }
  slow.clear();
}

TEST(Listener, ATakenPortIsReportedAsAListeningError) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  {
    LiveServer live(nullptr, listen);
    EXPECT_EQ(live.port(), -1);
    ASSERT_FALSE(live.result());
    EXPECT_EQ(live.result().error().Message(),
              "listen tcp " + listen + ": bind: address already in use");
  }
  ::close(blocker);
}

TEST(Listener, AnUnusableListenAddressIsReported) {
  LiveServer live(nullptr, "127.0.0.1:notaport");
  ASSERT_FALSE(live.result());
  EXPECT_EQ(live.result().error().Message(),
            "listen tcp: address 127.0.0.1:notaport: invalid port");
  LiveServer missing(nullptr, "localhost");
  ASSERT_FALSE(missing.result());
  EXPECT_EQ(missing.result().error().Message(),
            "listen tcp: address localhost: missing port in address");
}

TEST(Listener, HeadRepliesCarryTheLengthAndContinueIsAnswered) {
  LiveServer live;
  RawConnection connection(live.port());
  ASSERT_TRUE(connection.Send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string head;
  char byte;
  while (!head.ends_with("\r\n\r\n") && ::recv(connection.fd(), &byte, 1, 0) == 1) head += byte;
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 34\r\n"));

  // The body follows only once the service has asked for it.
  ASSERT_TRUE(connection.Send(
      "POST /api/generate-with-proof HTTP/1.1\r\nHost: t\r\nX-Access-Token: " + kToken +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kProofBody.size()) +
      "\r\n\r\n"));
  std::string interim;
  while (!interim.ends_with("\r\n\r\n") && ::recv(connection.fd(), &byte, 1, 0) == 1)
    interim += byte;
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.Send(kProofBody));
  EXPECT_THAT(connection.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));
}

// Short deadlines, so that the tests see them pass.
http::ConnectionLimits ShortDeadlines() {
  http::ConnectionLimits limits;
  limits.read_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::milliseconds(200);
  return limits;
}

// Holds every wallet derivation (/api/server/generate) until opened, so that
// its request waits for a deferred reply.
class DerivationGate {
 public:
  std::function<Derivations(Derivations)> Adapter() {
    return [this](Derivations table) {
      table.derive_wallet_mnemonic = [this, next = table.derive_wallet_mnemonic](
                                         std::string_view secret, std::string_view passphrase,
                                         int64_t count, int64_t stretch) {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        lock.unlock();
        return next(secret, passphrase, count, stretch);
      };
      return table;
    };
  }
  // Waits (at most a minute) until `count` derivations have started.
  bool WaitStarted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= count; });
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Opens the gate when it goes out of scope: declared after the server, so
  // that a failed check never leaves the server waiting on a held derivation.
  struct OpenAtExit {
    DerivationGate& gate;
    ~OpenAtExit() { gate.Open(); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int started_ = 0;
};

const std::string kGenerateRequest =
    "POST /api/server/generate HTTP/1.1\r\nHost: t\r\nX-Access-Token: " + kToken +
    "\r\nContent-Length: 45\r\n\r\n{\"secret\":\"abcdefgh1\",\"mode\":0,\"wordCount\":9}";

TEST(Listener, OversizedHeadersGet431AndAClosedConnection) {
  LiveServer live;
  std::string many_fields;
  for (int i = 0; i < 150; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  for (const std::string& headers :
       {"X-Long: " + std::string(20 * 1024, 'a') + "\r\n", many_fields}) {
    RawConnection connection(live.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send("GET /health HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n"));
    std::string response = connection.ReadAll();
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 431 "));
    EXPECT_THAT(response, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(response, ::testing::EndsWith("431 Request Header Fields Too Large\n"));
  }
}

TEST(Listener, MalformedRequestsGet400AndAClosedConnection) {
  LiveServer live;
  for (const std::string& bad :
       {std::string("NOT A REQUEST\r\n\r\n"),
        std::string("GET /health HTTP/1.1\r\nBad Header\r\n\r\n"),
        std::string("GET /health HTTP/1.1\r\nContent-Length: x\r\n\r\n")}) {
    RawConnection connection(live.port());
    ASSERT_TRUE(connection.connected());
    // A good request right behind the bad one is not answered.
    ASSERT_TRUE(connection.Send(bad + "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string response = connection.ReadAll();
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 400 ")) << bad;
    EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\n400 Bad Request\n")) << bad;
  }
}

TEST(Listener, IdleAndSlowConnectionsAreClosedAtTheirDeadlines) {
  LiveServer live(nullptr, "127.0.0.1:0", ShortDeadlines());
  RawConnection silent(live.port());
  RawConnection half_header(live.port());
  ASSERT_TRUE(half_header.Send("GET /health HTTP/1.1\r\nHost: t\r\n"));
  RawConnection kept_alive(live.port());
  ASSERT_TRUE(kept_alive.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_THAT(kept_alive.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(half_header.ClosedByServer());
  EXPECT_TRUE(kept_alive.ClosedByServer());

  // One deadline for the whole request: a header that keeps trickling in is
  // cut off all the same.
  RawConnection trickle(live.port());
  ASSERT_TRUE(trickle.Send("GET /health HTTP/1.1\r\n"));
  // A header line every 20 ms, for up to a minute, until sending fails.
  const bool cut_off = Eventually([&] { return !trickle.Send("X: 1\r\n"); },
                                  std::chrono::seconds(60), std::chrono::milliseconds(20));
  EXPECT_TRUE(cut_off || trickle.ClosedByServer());
}

TEST(Listener, ConnectionsBeyondTheCapsAreClosedAtOnce) {
  for (bool per_address : {true, false}) {
    DerivationGate gate;
    http::ConnectionLimits limits;
    (per_address ? limits.connections_per_address : limits.connections) = 2;
    limits.workers = 2;
    LiveServer live(nullptr, "127.0.0.1:0", limits, gate.Adapter());
    DerivationGate::OpenAtExit release{gate};
    // Beyond the cap per address, even idle connections keep their places;
    // at the total cap, busy ones (waiting for a deferred reply) do.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<RawConnection>(live.port()));
      if (per_address) {
        ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_THAT(held.back()->ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));
      } else {
        ASSERT_TRUE(held.back()->Send(kGenerateRequest));
      }
    }
    if (!per_address) {
      ASSERT_TRUE(gate.WaitStarted(2));
    }
    RawConnection refused(live.port());
    refused.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(refused.ClosedByServer()) << per_address;

    // A place freed is taken again.
    gate.Open();
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 1000 && !served; ++attempt) {
      RawConnection next(live.port());
      next.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
      served = next.ReadResponse().starts_with("HTTP/1.1 200 ");
    }
    EXPECT_TRUE(served) << per_address;
  }
}

TEST(Listener, AtTheCapIdleConnectionsMakeRoomButBusyOnesStay) {
  DerivationGate gate;
  http::ConnectionLimits limits;
  limits.connections = 20;
  // Long enough that no time-out closes anything during the test.
  limits.read_timeout = std::chrono::minutes(10);
  limits.idle_timeout = limits.idle_timeout_under_pressure = std::chrono::minutes(10);
  LiveServer live(nullptr, "127.0.0.1:0", limits, gate.Adapter());
  DerivationGate::OpenAtExit release{gate};
  const std::string health = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

  // Busy: one waits for a deferred reply (its derivation is held), one is in
  // the middle of its request.
  RawConnection deferred(live.port());
  ASSERT_TRUE(deferred.Send(kGenerateRequest));
  ASSERT_TRUE(gate.WaitStarted(1));
  RawConnection partial(live.port());
  ASSERT_TRUE(partial.Send("GET /health HTTP/1.1\r\n"));
  // The rest of the cap: idle keep-alive connections, each after a request.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 18; ++i) {
    idle.push_back(std::make_unique<RawConnection>(live.port()));
    ASSERT_TRUE(idle.back()->Send(health));
    ASSERT_THAT(idle.back()->ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 ")) << i;
  }

  // New clients are served: each takes the place of an idle one. (Which one
  // is the longest idle depends on when the service saw each reply written,
  // and the new ones are idle too once answered.)
  std::vector<std::unique_ptr<RawConnection>> fresh;
  for (int i = 0; i < 18; ++i) {
    fresh.push_back(std::make_unique<RawConnection>(live.port()));
    ASSERT_TRUE(fresh.back()->Send(health));
    EXPECT_THAT(fresh.back()->ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 ")) << i;
  }
  // Every reply was read, so a readable connection is one the service closed.
  auto closed = [&] {
    size_t count = 0;
    for (const auto* group : {&idle, &fresh}) {
      for (const auto& connection : *group) count += connection->Readable() ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(Eventually([&] { return closed() == 18; })) << closed();

  // The busy connections were left alone and are answered.
  ASSERT_TRUE(partial.Send("Host: t\r\n\r\n"));
  EXPECT_THAT(partial.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));
  gate.Open();
  EXPECT_THAT(deferred.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));
}

TEST(Listener, IdleConnectionsWaitLessWhenTheCapIsNear) {
  http::ConnectionLimits limits;
  limits.connections = 8;
  limits.read_timeout = limits.idle_timeout = std::chrono::minutes(10);
  limits.idle_timeout_under_pressure = std::chrono::milliseconds(100);
  LiveServer live(nullptr, "127.0.0.1:0", limits);
  // Six are open (busy in the middle of a request; accepted in the order they
  // connected), then one more goes idle with seven of eight open.
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 6; ++i) {
    busy.push_back(std::make_unique<RawConnection>(live.port()));
    ASSERT_TRUE(busy.back()->Send("GET /health HTTP/1.1\r\n"));
  }
  RawConnection idle(live.port());
  ASSERT_TRUE(idle.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_THAT(idle.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(idle.ClosedByServer());
}

// True once the server's end of the connection from `client_port` has seen
// the client close (state CLOSE_WAIT in the kernel's table).
bool ServerSawClose(int server_port, int client_port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = Sprintf("0100007F:%04X", server_port);
  const std::string remote = Sprintf("0100007F:%04X", client_port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address == local && remote_address == remote) return state == "08";
  }
  return false;
}

// A handler past the whole-request deadline is answered 503 while it still
// runs; the connection goes on to its next request meanwhile, and the held
// handler, when it ends, still sees its own request: its audit line names the
// client its proxy forwarded, not the next request's.
TEST(Listener, AHandlerPastItsDeadlineKeepsItsOwnRequest) {
  DerivationGate gate;
  http::ConnectionLimits limits;
  limits.workers = 1;
  limits.max_wait = std::chrono::milliseconds(20);
  AuditTrail audit;
  LiveServer live(audit.logger(), "127.0.0.1:0", limits, gate.Adapter(), "127.0.0.1");
  DerivationGate::OpenAtExit release{gate};

  const std::string first = "X-Forwarded-For: 192.0.2.1\r\n";
  std::string held = kGenerateRequest;
  held.insert(held.find("Content-Length"), first);
  RawConnection connection(live.port());
  ASSERT_TRUE(connection.Send(held));
  ASSERT_TRUE(gate.WaitStarted(1));
  std::string overdue = connection.ReadResponse();
  EXPECT_THAT(overdue, ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(overdue, ::testing::EndsWith("{\"error\":\"Server busy, try again later\"}\n"));
  ASSERT_TRUE(connection.Send(
      "GET /health?next=1 HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 192.0.2.2\r\n\r\n"));
  EXPECT_THAT(connection.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));

  // The held handler ends now; its result is dropped.
  gate.Open();
  const std::string done = "API: POST /api/server/generate from 192.0.2.1 - Status: 200";
  EXPECT_TRUE(Eventually([&] {
    std::vector<std::string> lines = audit.Lines();
    return std::count(lines.begin(), lines.end(), done) == 1;
  }));
  std::vector<std::string> lines = audit.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "API: POST /api/server/generate from 192.0.2.1 - Status: 503"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("generate from 192.0.2.2") != std::string::npos;
                          }),
            0);
  ASSERT_TRUE(connection.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_THAT(connection.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 "));
}

TEST(Listener, BusyWorkersAnswer503AndRequestsOfGoneClientsAreDropped) {
  DerivationGate gate;
  http::ConnectionLimits limits;
  limits.workers = 1;
  limits.max_waiting = 32;
  // Every request comes from 127.0.0.1: let this one client fill the queue.
  limits.max_waiting_per_client = limits.max_waiting;
  AuditTrail audit;
  LiveServer live(audit.logger(), "127.0.0.1:0", limits, gate.Adapter());
  DerivationGate::OpenAtExit release{gate};
  const std::string& request = kGenerateRequest;

  std::vector<std::unique_ptr<RawConnection>> queued;
  for (int i = 0; i < 33; ++i) {
    queued.push_back(std::make_unique<RawConnection>(live.port()));
    ASSERT_TRUE(queued.back()->Send(request));
    if (i == 0) {
      ASSERT_TRUE(gate.WaitStarted(1));
    }
  }
  // One runs, 32 wait: the next one is turned away.
  Eventually([&] { return live.server().Workers().Waiting() >= 32; });
  ASSERT_EQ(live.server().Workers().Waiting(), 32u);
  RawConnection turned_away(live.port());
  ASSERT_TRUE(turned_away.Send(request));
  std::string busy = turned_away.ReadResponse();
  EXPECT_THAT(busy, ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(busy, ::testing::EndsWith("\r\n\r\n{\"error\":\"Server busy, try again later\"}\n"));

  // A waiting client goes away: its request is not run.
  int gone_port = queued[1]->LocalPort();
  queued[1]->Close();
  Eventually([&] { return ServerSawClose(live.port(), gone_port); });
  gate.Open();
  for (size_t i = 0; i < queued.size(); ++i) {
    if (i == 1) continue;
    EXPECT_THAT(queued[i]->ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 ")) << i;
  }
  EXPECT_EQ(gate.Started(), 32);
  // The gone client's job is refused when the pool comes to it, which may be
  // after the others have answered: its line is waited for.
  const std::string dropped =
      "REQUEST_DROPPED: Client disconnected before its request was served - "
      "path=/api/server/generate, method=POST, client=127.0.0.1";
  EXPECT_TRUE(Eventually([&] {
    std::vector<std::string> so_far = audit.Lines();
    return std::count(so_far.begin(), so_far.end(), dropped) >= 1;
  }));
  std::vector<std::string> lines = audit.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "API: POST /api/server/generate from 127.0.0.1 - Status: 503"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), dropped), 1);
}

}  // namespace
}  // namespace qor99::web

namespace qor99::web {
namespace {

TEST(Listener, MetricsAreBehindTheTokenInThePrometheusFormatWithoutClientData) {
  AuditTrail audit;
  LiveServer live(audit.logger());
  httplib::Client client = live.Client();
  // Traffic that carries a user name, a code, the token and a path of its own.
  ASSERT_TRUE(client.Get("/health"));
  ASSERT_TRUE(client.Get("/verify/c0ffee?user=alice"));
  ASSERT_TRUE(client.Get("/no/such/page?user=alice&token=" + kToken));
  ASSERT_TRUE(client.Get("/static"));
  RawConnection malformed(live.port());
  ASSERT_TRUE(malformed.Send("NOT A REQUEST\r\n\r\n"));
  EXPECT_THAT(malformed.ReadAll(), ::testing::StartsWith("HTTP/1.1 400 "));

  auto refused = client.Get("/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "{\"error\":\"Unauthorized\"}\n");
  EXPECT_THAT(audit.Lines(), ::testing::Contains("API: GET /metrics from 127.0.0.1 - Status: 401"));
  auto posted = client.Post("/metrics", {{"X-Access-Token", kToken}}, "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);

  auto page = client.Get("/metrics", {{"X-Access-Token", kToken}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = page->body;
  for (const char* expected : {
           "qor99_http_requests_total{route=\"/health\",status=\"200\"} 1\n",
           "qor99_http_requests_total{route=\"/verify/\",status=\"",
           "qor99_http_requests_total{route=\"/\",status=\"404\"} 1\n",
           "qor99_http_requests_total{route=\"(redirect)\",status=\"301\"} 1\n",
           "qor99_http_requests_total{route=\"(none)\",status=\"400\"} 1\n",
           "qor99_http_requests_total{route=\"/metrics\",status=\"401\"} 1\n",
           "qor99_http_request_duration_seconds_count{group=\"health\"} 1\n",
           "# TYPE qor99_tls_handshakes_total counter\n",
           "qor99_connections_open ",
           "qor99_connections_idle ",
           "qor99_worker_queue_length 0\n",
           "qor99_worker_refusals_total{reason=\"busy\"} 0\n",
           "qor99_signins_pending 0\n",
           "qor99_registrations_pending 0\n",
           "qor99_signin_callbacks_total{outcome=\"failed\"} 0\n",
           "qor99_token_database_servers ",
           "# TYPE qor99_token_database_last_save_seconds gauge\n",
       }) {
    EXPECT_THAT(text, HasSubstr(expected));
  }
  EXPECT_THAT(text, ::testing::Not(HasSubstr("alice")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("c0ffee")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/no/such")));
  // Every line is a comment or a sample whose labels are of the known kinds.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    ASSERT_TRUE(line.starts_with("qor99_")) << line;
    size_t open = line.find('{');
    if (open == std::string::npos) continue;
    std::string labels = line.substr(open + 1, line.find("} ") - open - 1);
    for (size_t at = 0; at < labels.size();) {
      std::string name = labels.substr(at, labels.find('=', at) - at);
      EXPECT_THAT((std::vector<std::string>{"route", "status", "group", "le", "outcome", "reason",
                                            "version"}),
                  ::testing::Contains(name))
          << line;
      size_t end = labels.find("\",", at);
      at = end == std::string::npos ? labels.size() : end + 2;
    }
  }
}

}  // namespace
}  // namespace qor99::web
