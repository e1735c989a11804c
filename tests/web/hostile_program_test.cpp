// The built program's web service under hostile connections: header floods,
// range amplification, and many idle and slow connections. Started as
// `qor99 --web internal --listen 127.0.0.1:<port>` in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "support/eventually.h"
#include "support/raw_connection.h"
#include "web_program.h"

namespace qor99::web {
namespace {

using qor99::test_support::Eventually;
using qor99::testing::RawConnection;
using ::testing::StartsWith;
using testing::TempDirectory;
using testing::WebProgram;

// A value in kB from /proc/<pid>/status ("VmHWM", "VmRSS").
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a key from matching a longer name. For "VmHWM:    5120 kB", stol skips the
    // blanks and stops before the unit, giving 5120.
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  // Also the answer when the process is gone, since its status file then cannot be opened.
  return -1;
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  // Each entry is one open descriptor, and files count as well as sockets, so the result is at
  // least the number of open connections. The iterator throws if the process has ended.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    program_ =
        std::make_unique<WebProgram>(QOR99_PROGRAM,
                                     std::vector<std::string>{"--web", "internal", "--listen",
                                                              "127.0.0.1:" + std::to_string(port_)},
                                     work_.path(), port_);
    ASSERT_TRUE(program_->running()) << program_->Err();
  }

  // Members are destroyed in reverse order, so program_ goes before the directory it was started
  // in. Keep work_ declared first.
  TempDirectory work_;
  int port_ = 0;
  std::unique_ptr<WebProgram> program_;
};

TEST_F(HostileClientsTest, HeaderFloodsAreRefusedWithoutGrowingMemory) {
  constexpr size_t kFlood = 64 << 20;
  // Whole lines of 21 bytes, 49,933 of them, end just past 1 MiB. The chunk stops at a line end,
  // so sending it again adds more complete headers, while the "one header line" chunk has no line
  // end and only lengthens the same header.
  std::string short_headers;
  while (short_headers.size() < (1 << 20)) short_headers += "X-Flood: 0123456789\r\n";
  const std::vector<std::pair<std::string, std::string>> floods = {
      {"one header line", "X-Long: " + std::string(1 << 20, 'a')},
      {"short headers", short_headers},
  };
  // VmHWM is the peak resident size, so memory taken and released between the two readings still
  // counts; VmRSS would miss it.
  const long peak_before = StatusKiB(program_->pid(), "VmHWM");
  ASSERT_GT(peak_before, 0);
  for (const auto& [what, chunk] : floods) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    // No blank line follows, so the header never ends and the service has to decide while it is
    // still arriving.
    ASSERT_TRUE(connection.Send("GET /health HTTP/1.1\r\nHost: t\r\n"));
    // Sends up to 64 MiB, until the service answers or shuts the connection.
    for (size_t sent = 0; sent < kFlood && !connection.Readable(); sent += chunk.size()) {
      // A failed send means the service has closed the connection, which is an accepted way to
      // refuse.
      if (!connection.Send(chunk)) break;
    }
    std::string reply = connection.ReadAll();
    EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << what;
    // An empty reply is allowed: closing a socket with unread input can reset the connection and
    // lose an answer already sent.
    if (!reply.empty()) {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 431 ")) << what;
    }
  }
  const long peak_after = StatusKiB(program_->pid(), "VmHWM");
  // The limit is 8 MiB of growth, while the two floods offer up to 128 MiB, so keeping the headers
  // in memory would show.
  EXPECT_LT(peak_after - peak_before, 8 * 1024) << peak_before << " kB -> " << peak_after << " kB";
  EXPECT_EQ(program_->Client().Get("/health")->status, 200);
}

TEST_F(HostileClientsTest, RangesNeverAmplifyAReply) {
  httplib::Client client = program_->Client();
  auto whole = client.Get("/static/qor.js");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  const size_t size = whole->body.size();

  // With the loop below this asks for 2,000 ranges, each the whole file. Honoured, the reply would
  // be about 2,000 times the file's size; a plain 200 of the normal size shows the header was
  // ignored.
  std::string many = "bytes=0-";
  for (int i = 0; i < 1999; ++i) many += ",0-";
  auto amplified = client.Get("/static/qor.js", {{"Range", many}});
  ASSERT_TRUE(amplified);
  EXPECT_EQ(amplified->status, 200);
  EXPECT_EQ(amplified->body.size(), size);

  // Range ends are inclusive, so 0-0 is one byte. This shows that a single range is still
  // honoured.
  auto one_byte = client.Get("/static/qor.js", {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(one_byte);
  EXPECT_EQ(one_byte->status, 206);
  EXPECT_EQ(one_byte->body, whole->body.substr(0, 1));
  EXPECT_EQ(one_byte->get_header_value("Content-Range"), "bytes 0-0/" + std::to_string(size));
}

TEST_F(HostileClientsTest, HealthAnswersWhileManyIdleAndSlowConnectionsAreOpen) {
  constexpr int kIdle = 2000;
  constexpr int kSlow = 1100;
  constexpr int kPerSource = 200;  // below the service's cap per client address
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kIdle + kSlow; ++i) {
    std::string source = "127.0.0." + std::to_string(2 + i / kPerSource);
    held.push_back(std::make_unique<RawConnection>(port_, std::chrono::seconds(60), source));
    ASSERT_TRUE(held.back()->connected()) << i;
    if (i >= kIdle) {
      ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nX-Slow: 1\r\n"));
    }
  }
  // Every connection is open on the service's side.
  const pid_t pid = program_->pid();
  // The kernel completes a connect before the service accepts it, so the descriptors are what show
  // that the service holds them. A time-out here is caught by the assertion below.
  Eventually([&] { return OpenDescriptors(pid) >= size_t(kIdle + kSlow); });
  ASSERT_GE(OpenDescriptors(pid), size_t(kIdle + kSlow));
  // Still no blank line, so the slow requests remain unfinished while /health is asked.
  for (int i = kIdle; i < kIdle + kSlow; ++i) ASSERT_TRUE(held[i]->Send("X-Slow: 2\r\n"));

  auto health = program_->Client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
}

// Allowed 400 open files, the service keeps its connection cap below that,
// so a crowd of idle connections makes it close the longest-idle one for a
// new client rather than fail to accept anybody.
TEST(HostileClients, IdleConnectionsBeyondTheOpenFileLimitLockNobodyOut) {
  TempDirectory work;
  const int port = testing::FreePort();
  // The shell takes the program's path as $0 and the other arguments as $@. The limit is set
  // before exec, so the service inherits it and takes over the shell's process.
  WebProgram program("/bin/sh",
                     {"-c", "ulimit -n 400 && exec \"$0\" \"$@\"", QOR99_PROGRAM, "--web",
                      "internal", "--listen", "127.0.0.1:" + std::to_string(port)},
                     work.path(), port);
  ASSERT_TRUE(program.running()) << program.Err();
  // As many clients as the file limit, and the service needs descriptors of its own, so it cannot
  // hold them all.
  constexpr int kIdle = 400;
  constexpr int kPerSource = 200;  // below the service's cap per client address
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    std::string source = "127.0.0." + std::to_string(2 + i / kPerSource);
    idle.push_back(std::make_unique<RawConnection>(port, std::chrono::seconds(60), source));
    ASSERT_TRUE(idle.back()->Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")) << i;
    // Reading the whole reply before the next client connects proves this one was served and
    // leaves its connection idle, ready to be closed for a later one.
    ASSERT_THAT(idle.back()->ReadResponse(), StartsWith("HTTP/1.1 200 ")) << i;
  }
  auto health = program.Client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace qor99::web
