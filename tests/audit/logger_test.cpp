#include "audit/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/time_zone.h"

namespace qor99::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh, empty directory for each test; removed afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "qor99-audit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string LogDir() const { return (root_ / "log" / "qor99").string(); }
  fs::path LogFile() const { return root_ / "log" / "qor99" / "audit.log"; }

  std::vector<std::string> FileLines() const {
    std::ifstream in(LogFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_;
};

mode_t Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

using qor99::test_support::ZoneOverride;

// The zone part of a line's "[2026-03-01T09:15:02+01:00] " stamp ("Z",
// "+01:00", ...), or "" when the line does not start with such a stamp.
std::string StampZone(std::string_view line) {
  const std::string_view shape = "[dddd-dd-ddTdd:dd:dd";
  if (line.size() < shape.size()) return "";
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                              : line[i] == shape[i];
    if (!ok) return "";
  }
  size_t close = line.find("] ", shape.size());
  if (close == std::string_view::npos) return "";
  std::string zone(line.substr(shape.size(), close - shape.size()));
  if (zone == "Z") return zone;
  bool offset = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(zone[1]) &&
                std::isdigit(zone[2]) && zone[3] == ':' && std::isdigit(zone[4]) &&
                std::isdigit(zone[5]);
  return offset ? zone : "";
}

TEST_F(LoggerTest, FirstEventCreatesPrivateDirectoryAndFileThenLaterEventsAppend) {
  Logger logger(true, LogDir());
  ::testing::internal::CaptureStderr();
  logger.LogSystemEvent("WEB_SERVER_START", "QOR-99 web server starting",
                        "addr=127.0.0.1:9990, mode=internal");
  logger.LogAPIEvent("/api/generate-with-proof", "POST", "192.0.2.7", 200);
  std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Mode(root_ / "log"), 0700u);
  EXPECT_EQ(Mode(root_ / "log" / "qor99"), 0700u);
  EXPECT_EQ(Mode(LogFile()), 0600u);

  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_NE(StampZone(line), "") << line;
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          "] WEB_SERVER_START: QOR-99 web server starting - addr=127.0.0.1:9990, mode=internal"));
  EXPECT_THAT(lines[1],
              HasSubstr("] API: POST /api/generate-with-proof from 192.0.2.7 - Status: 200"));
  // The console carries the same lines, in the same order.
  EXPECT_EQ(console, lines[0] + "\n" + lines[1] + "\n");
}

TEST_F(LoggerTest, ExistingFileKeepsItsModeAndContents) {
  fs::create_directories(LogDir());
  { std::ofstream(LogFile()) << "earlier line\n"; }
  fs::permissions(LogFile(), fs::perms(0644));

  Logger logger(true, LogDir());
  ::testing::internal::CaptureStderr();
  logger.LogSystemEvent("AUTH_INFO", "message", "details");
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Mode(LogFile()), 0644u);
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_THAT(lines[1], HasSubstr("] AUTH_INFO: message - details"));
}

TEST_F(LoggerTest, DisabledLoggerWritesNothingAnywhere) {
  Logger logger(false, LogDir());
  ::testing::internal::CaptureStderr();
  logger.LogSystemEvent("API", "GET / from 127.0.0.1", "Status: 200");
  logger.LogAPIEvent("/", "GET", "127.0.0.1", 200);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(root_ / "log"));
}

TEST_F(LoggerTest, EmptyTextsKeepTheSeparators) {
  Logger logger(true, LogDir());
  ::testing::internal::CaptureStderr();
  logger.LogSystemEvent("AUTH_INFO", "", "");
  ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("] AUTH_INFO:  - "));
}

TEST_F(LoggerTest, TimestampShowsTheLocalZone) {
  struct Case {
    const char* zone;
    const char* shown;
  };
  const Case cases[] = {{"UTC0", "Z"}, {"XYZ-01:30", "+01:30"}, {"XYZ+05", "-05:00"}};
  for (const Case& c : cases) {
    ZoneOverride zone(c.zone);
    Logger logger(true, LogDir());
    ::testing::internal::CaptureStderr();
    logger.LogSystemEvent("AUTH_INFO", "m", "d");
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(StampZone(console), c.shown) << c.zone << ": " << console;
  }
}

TEST_F(LoggerTest, InjectedLineBreaksStayInsideOneLine) {
  Logger logger(true, LogDir());
  ::testing::internal::CaptureStderr();
  logger.LogAPIEvent("/api/x\n[2026-01-01T00:00:00Z] API: forged", "POST", "192.0.2.7", 401);
  logger.LogSystemEvent("AUTH_WARNING", "user\r\nname", "server=a\nb");
  std::string console = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          "] API: POST /api/x\\n[2026-01-01T00:00:00Z] API: forged from 192.0.2.7 - Status: 401"));
  EXPECT_THAT(lines[1], HasSubstr("] AUTH_WARNING: user\\x0d\\nname - server=a\\nb"));
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 2);
}

// A value cannot make its line look like another: terminal controls (C0 and
// C1), bytes that are not UTF-8 and the bidirectional overrides that reorder
// what a viewer shows are written as escapes, in the file and on the console.
TEST_F(LoggerTest, ValuesCannotDisguiseTheirLine) {
  Logger logger(true, LogDir());
  ::testing::internal::CaptureStderr();
  logger.LogSystemEvent("SERVER_AUTH_ERROR", "Invalid server identity",
                        "\x1b[2K\r\xc2\x9b"
                        "2Kid\xe2\x80\xae"
                        "gnp.exe\xe2\x81\xa6x\xff");
  std::string console = ::testing::internal::GetCapturedStderr();
  const std::string escaped = "\\x1b[2K\\x0d\\u009b2Kid\\u202egnp.exe\\u2066x\\xff";
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("] SERVER_AUTH_ERROR: Invalid server identity - " + escaped));
  EXPECT_THAT(console, HasSubstr(escaped + "\n"));
}

TEST_F(LoggerTest, FailedAppendIsReportedAfterTheConsoleCopyAndIgnored) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    const char* failure;
  };
  const Case cases[] = {
      {"file is a directory", [&] { fs::create_directories(LogFile()); },
       "Failed to write audit log: open "},
      {"log is a file", [&] { std::ofstream(root_ / "log") << "x"; },
       "Failed to write audit log: failed to create log directory: mkdir "},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "log");
    c.break_it();
    Logger logger(true, LogDir());
    ::testing::internal::CaptureStderr();
    logger.LogSystemEvent("AUTH_ERROR", "still on the console", "details");
    std::string console = ::testing::internal::GetCapturedStderr();
    std::istringstream in(console);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_THAT(first, HasSubstr("] AUTH_ERROR: still on the console - details")) << c.name;
    EXPECT_THAT(second, StartsWith(c.failure)) << c.name;
  }
}

TEST_F(LoggerTest, RemovedFileIsRecreatedAtTheNextEvent) {
  Logger logger(true, LogDir());
  ::testing::internal::CaptureStderr();
  logger.LogSystemEvent("AUTH_INFO", "first", "");
  fs::remove_all(root_ / "log");
  logger.LogSystemEvent("AUTH_INFO", "second", "");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, ::testing::Not(HasSubstr("Failed to write audit log")));
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("AUTH_INFO: second - "));
  EXPECT_EQ(Mode(LogFile()), 0600u);
}

// The file stays open between events, but a rotation (the file moved away,
// or moved away and replaced) sends the next event to the file the path names.
TEST_F(LoggerTest, MovedFileIsReopenedAtTheNextEvent) {
  for (bool replaced : {false, true}) {
    fs::remove_all(root_ / "log");
    Logger logger(true, LogDir());
    ::testing::internal::CaptureStderr();
    logger.LogSystemEvent("AUTH_INFO", "before", "");
    fs::rename(LogFile(), LogFile().string() + ".1");
    if (replaced) {
      std::ofstream(LogFile()) << "new file\n";
    }
    logger.LogSystemEvent("AUTH_INFO", "after", "");
    (void)logger.Close();
    logger.LogSystemEvent("AUTH_INFO", "after closing", "");
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(console, ::testing::Not(HasSubstr("Failed to write audit log"))) << replaced;

    std::ifstream moved(LogFile().string() + ".1");
    std::string first, rest;
    std::getline(moved, first);
    EXPECT_THAT(first, HasSubstr("AUTH_INFO: before - ")) << replaced;
    EXPECT_FALSE(std::getline(moved, rest)) << rest;
    std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), replaced ? 3u : 2u) << replaced;
    if (replaced) {
      EXPECT_EQ(lines[0], "new file");
    }
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr("AUTH_INFO: after - "));
    EXPECT_THAT(lines.back(), HasSubstr("AUTH_INFO: after closing - "));
  }
}

TEST_F(LoggerTest, ConcurrentEventsNeverMixInsideALine) {
  Logger logger(true, LogDir());
  constexpr int kThreads = 8, kEvents = 200;
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string details(100 + t * 50, static_cast<char>('a' + t));
        for (int i = 0; i < kEvents; ++i)
          logger.LogSystemEvent("AUTH_INFO", "thread " + std::to_string(t), details);
      });
    }
  }
  ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  for (const std::string& line : lines) {
    ASSERT_NE(StampZone(line), "") << line;
    size_t at = line.find("] AUTH_INFO: thread ");
    ASSERT_NE(at, std::string::npos) << line;
    int t = line[at + 20] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // The whole details text of that thread, nothing more, nothing less.
    EXPECT_EQ(line.substr(at + 21), " - " + std::string(100 + t * 50, static_cast<char>('a' + t)))
        << line;
  }
}

}  // namespace
}  // namespace qor99::audit
