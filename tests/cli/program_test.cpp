// The start-up of the built program, seen from outside: standard output,
// standard error and exit status kept apart.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli/invocation.h"
#include "terminal/banner.h"
#include "terminal/child_process.h"
#include "terminal/state.h"

namespace qor99::cli {
namespace {

using qor99::testing::ProgramRun;
using qor99::testing::RunOptions;

// Runs the executable named by the macro QOR99_PROGRAM, which the build has to define for these
// tests to compile. The arguments reach it as a list, without a shell, so blanks and control
// characters need no quoting.
ProgramRun RunQor99(std::vector<std::string> args) {
  RunOptions options;
  // A usable TERM: standard output is a pipe, which alone must turn colours off.
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  return qor99::testing::RunProgram(QOR99_PROGRAM, args, options);
}

// Matches a date and time such as "2024/01/31 12:00:00 " with its trailing blank. It has to stay
// above kStartupLog, which is built from it: globals in one file are initialised from top to
// bottom.
const std::string kStamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
const std::regex kStartupLog(
    kStamp + "🔐 Verifying wordlist integrity\\.\\.\\.\n" + kStamp +
    "✅ Wordlists verified: firstname=9000, lastname=9000, fingerprint=2048\n");

// Shows the status and both streams together, so a failed check can be understood from the test
// log alone.
std::string ShowRun(const ProgramRun& run) {
  return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" +
         run.err;
}

TEST(Program, VersionAndStartupLog) {
  ProgramRun run = RunQor99({"--version"});
  EXPECT_EQ(run.status, 0) << ShowRun(run);
  EXPECT_EQ(run.out, "QOR-99 v2.0.0\n");
  // regex_match needs the whole text to fit, so a further line on standard error would fail the
  // test as well.
  EXPECT_TRUE(std::regex_match(run.err, kStartupLog)) << run.err;
}

// One run covers hexadecimal, leading zeros, a duration with two units, a switch set to false and
// the largest device number, 9999999. --version comes last and ends the run before any of the
// values is put to use.
TEST(Program, ValuesInEveryNotationParse) {
  // A rejected value would end the program with status 2 before the version.
  ProgramRun run =
      RunQor99({"--verify-interval=1h30m", "--stretch=0x10", "--words", "027", "-debug=false",
                "--identity", "device 9999999", "--passphrase=x y", "--listen", "", "--version"});
  EXPECT_EQ(run.status, 0) << ShowRun(run);
  EXPECT_EQ(run.out, "QOR-99 v2.0.0\n");
}

TEST(Program, HelpPrintsTheUsageWithoutColours) {
  // The expected usage is built in the test process, whose terminal state is separate from the
  // child's. It has to be set before UsageText is called, or the expected text could differ in its
  // colours.
  terminal::InitWith(false, nullptr);
  const std::string usage = terminal::UsageText("qor99");
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"generate", "--help"},
                                             {"-h"},
                                             {"--mode", "bip39", "--help"},
                                             {"--bogus", "wallet", "-h"}}) {
    ProgramRun run = RunQor99(args);
    EXPECT_EQ(run.status, 0) << ShowRun(run);
    EXPECT_EQ(run.out, usage) << args.front();
    EXPECT_TRUE(std::regex_match(run.err, kStartupLog)) << run.err;
  }
}

// export-console asks for nothing (standard input is closed) and writes the
// page the program carries, or says in one red line why it cannot.
TEST(Program, ExportConsoleWritesTheOfflinePage) {
  // The process id in the name keeps test runs that happen at the same time apart; what an earlier
  // process with the same id left behind is removed first.
  const std::string dir = ::testing::TempDir() + "qor99-export-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const std::string file = dir + "/qor99-offline.html";
  ProgramRun run = RunQor99({"export-console", file});
  EXPECT_EQ(run.status, 0) << ShowRun(run);
  // The group around the digits captures the reported size, which is compared below with the size
  // of the file on disk.
  const std::regex written("✅ Offline console v2\\.0\\.0 written to " + file +
                           " \\(([0-9]+) bytes\\)\n📋 SHA-256: [0-9a-f]{64}\n");
  // The match refers to positions in run.out, so that string must stay alive and unchanged until
  // match[1] has been read.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(run.out, match, written)) << run.out;
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::to_string(page.size()), match[1].str());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(std::regex_match(run.err, kStartupLog)) << run.err;

  // The program does not create missing directories for the file. The reason after the colon is
  // left open; the path and the status are what count.
  ProgramRun missing = RunQor99({"export-console", dir + "/no/such/dir/page.html"});
  EXPECT_EQ(missing.status, 1) << ShowRun(missing);
  EXPECT_TRUE(missing.out.starts_with("❌ Cannot write " + dir + "/no/such/dir/page.html: "))
      << missing.out;
  std::filesystem::remove_all(dir);
}

TEST(Program, InvalidModeIsRefused) {
  // Mode names are compared with case, so "BIP39" is refused although "bip39" is valid.
  ProgramRun run = RunQor99({"--mode", "BIP39"});
  EXPECT_EQ(run.status, 1) << ShowRun(run);
  EXPECT_EQ(run.out, "❌ Invalid mode: BIP39 (must be qor99 or bip39)\n");
}

TEST(Program, RejectedOptionsExitWithStatusTwoAndTheListing) {
  // Built in the test process and compared with what the child prints, so the tests and the
  // program have to be built from the same option code.
  const std::string listing = OptionListing();
  // The identity cases sit just outside the ranges: 0 is one below the first user, 999 one below
  // the first device.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--identity", "user 0"},
       "invalid value \"user 0\" for option --identity: user identity must be between 1 and 999"},
      {{"--identity", "device 999"},
       "invalid value \"device 999\" for option --identity: device identity must be between 1000 "
       "and 9999999"},
      {{"--identity", "admin 5"},
       "invalid value \"admin 5\" for option --identity: identity type must be 'user' or 'device'"},
      {{"--identity", "user five"},
       "invalid value \"user five\" for option --identity: invalid identity value: five"},
      {{"--identity", "user"},
       "invalid value \"user\" for option --identity: identity must be in format: user <1-999> or "
       "device "
       "<1000-9999999>"},
      {{"--bogus", "generate"}, "unknown option: --bogus"},
      {{"--verify-interval=90"},
       "invalid value \"90\" for option --verify-interval: missing unit after a number (ns, us, "
       "ms, s, m or h)"},
      {{"--words"}, "option --words needs a value"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunQor99(c.args);
    EXPECT_EQ(run.status, 2) << ShowRun(run);
    EXPECT_EQ(run.out, "");
    std::smatch log;
    ASSERT_TRUE(std::regex_search(run.err, log, kStartupLog)) << run.err;
    // The startup log comes first on standard error, so cutting off its length leaves the parser's
    // message and the listing. Anything printed before the log would shift the cut and fail the
    // comparison.
    EXPECT_EQ(run.err.substr(log.length()), "qor99: " + c.message + "\n\n" + listing);
  }
}

TEST(Program, TypedControlCharactersAreShownEscapedAndUnknownOptionsWithoutValues) {
  const std::string listing = OptionListing();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;      // standard output
    std::string message;  // the parser's line on standard error, when status 2
  } cases[] = {
      {{"--identity", "\x1b]0;T\x07\x1b[2Juser 2"},
       2,
       "",
       "invalid value \"\\x1b]0;T\\x07\\x1b[2Juser 2\" for option --identity: identity type "
       "must be 'user' or 'device'"},
      {{"--words=\x9b"
        "31m\xc2\x9b"
        "2J"},
       2,
       "",
       "invalid value \"\\x9b31m\\u009b2J\" for option --words: not an integer"},
      {{"--passphrse=MyS3cretPass", "wallet"}, 2, "", "unknown option: --passphrse"},
      {{"---passphrase=MyS3cretPass"}, 2, "", "bad option syntax: ---passphrase"},
      {{"--mode", "\x1b[31mX\r"},
       1,
       "❌ Invalid mode: \\x1b[31mX\\x0d (must be qor99 or bip39)\n",
       ""},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunQor99(c.args);
    EXPECT_EQ(run.status, c.status) << ShowRun(run);
    EXPECT_EQ(run.out, c.out);
    std::smatch log;
    ASSERT_TRUE(std::regex_search(run.err, log, kStartupLog)) << run.err;
    std::string after_log = run.err.substr(log.length());
    // Status 2 puts its message on standard error after the log. The refused mode ends with status
    // 1 and reports on standard output, so the log has to be alone here.
    if (c.status == 2) {
      EXPECT_EQ(after_log, "qor99: " + c.message + "\n\n" + listing);
    } else {
      EXPECT_EQ(after_log, "");
    }
    // Looks at both complete streams, log and listing included, whatever the exact comparisons
    // above say. The pair c2 9b is searched for as a whole because the byte 9b can also be part of
    // other UTF-8 characters.
    for (const std::string& stream : {run.out, run.err}) {
      EXPECT_EQ(stream.find_first_of("\x1b\x07\r"), std::string::npos) << stream;
      EXPECT_EQ(stream.find("MyS3cretPass"), std::string::npos) << stream;
      EXPECT_EQ(stream.find("\xc2\x9b"), std::string::npos) << stream;
    }
  }
}

// The token database belongs to the web service: the program's other paths
// neither read it nor say anything about it, even when it is unreadable.
TEST(Program, OnlyTheWebServiceLoadsTheTokenDatabase) {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/qor99-program-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::filesystem::create_directories(dir + "/data/qor99");
  { std::ofstream(dir + "/data/qor99/tokens.json") << "{ not json"; }
  struct Case {
    std::string args;
    std::string input;
  } cases[] = {{"--version", ""}, {"--help", ""}, {"verify", "\n"}, {"help", ""}};
  for (const Case& c : cases) {
    RunOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    options.input = c.input;
    // The run goes through a shell to change into the directory first, since the token file is
    // found relative to the working directory. exec puts the program in the shell's place, so the
    // status and the streams are its own.
    ProgramRun run = qor99::testing::RunProgram(
        "/bin/sh", {"-c", "cd '" + dir + "' && exec '" + QOR99_PROGRAM + "' " + c.args}, options);
    EXPECT_TRUE(std::regex_match(run.err, kStartupLog)) << c.args << "\n" << ShowRun(run);
    // Applies to the usage and help texts as well: the word "tokens" on standard output would fail
    // the test even without the file being read.
    EXPECT_EQ(run.out.find("tokens"), std::string::npos) << c.args;
  }
  std::filesystem::remove_all(dir);
}

// The counterpart of the usage test: -help and --h print the option listing, while --help and -h
// print the usage. A request for the listing goes to standard output with status 0; after an error
// the same text goes to standard error with status 2.
TEST(Program, HelpOptionOfTheParserPrintsTheListing) {
  for (const char* help : {"-help", "--h"}) {
    ProgramRun run = RunQor99({help});
    EXPECT_EQ(run.status, 0) << ShowRun(run);
    EXPECT_EQ(run.out, OptionListing());
  }
}

}  // namespace
}  // namespace qor99::cli
