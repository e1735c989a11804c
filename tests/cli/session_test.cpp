// The command-line session of the built program on a pseudo-terminal, driven
// like a user would: hidden and visible answers, Enter per batch, Ctrl+C.
// Derived values are checked against the engine for the same input.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "common/secret_forms.h"
#include "common/unicode.h"
#include "engine/bip39.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "support/eventually.h"
#include "support/sample_identities.h"
#include "terminal/banner.h"
#include "terminal/child_process.h"
#include "terminal/output.h"
#include "terminal/state.h"
#include "wordlists/wordlists.h"

namespace qor99::cli {
namespace {

using namespace std::chrono_literals;
using qor99::testing::PtySession;

// Typed at both secret prompts and also given to the engine for the expected values, so screen and
// engine start from the same input. At 21 bytes with letters in it, it passes the length check and
// the numbers-only check that other tests provoke.
const std::string kSecret = "correct horse battery";
const std::string kPassphrase = "salt and pepper";

// Matched byte for byte against the program's output, so a change of shade in the program must be
// repeated here.
const std::string kRed = "\033[38;5;196m", kCyan = "\033[38;5;51m", kReset = "\033[0m";

// The reset comes before the newline. Used with ends_with, this also proves that nothing, not even
// a terminal reset, follows the red line.
std::string RedLine(const std::string& text) { return kRed + text + kReset + "\n"; }

// The program on a terminal of its own. Waits move a cursor through the
// output, so a prompt that appears twice is waited for twice.
class Session {
 public:
  // TERM picks the kind of output: the default gives colour, "dumb" gives plain text. The last
  // parameter lets a test run another executable under the same harness, as the display timeout
  // test does.
  explicit Session(std::vector<std::string> args, const std::string& term = "xterm-256color",
                   const std::string& program = QOR99_PROGRAM)
      : pty_(program, args, {"TERM=" + term, "PATH=/usr/bin:/bin"}) {}

  // Polls until the text shows up past the cursor, or gives false at the timeout and leaves the
  // cursor where it was. A match also skips everything before it, so waits must follow the order
  // in which the program prints.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 60s) {
    return test_support::Eventually(
        [&] {
          size_t at = pty_.Output().find(text, cursor_);
          if (at == std::string::npos) return false;
          // Moving past the end of the match, not to its start, is what keeps the same prompt from
          // satisfying the next wait.
          cursor_ = at + text.size();
          return true;
        },
        timeout);
  }

  // Answers a prompt read without echo (typed only once echo is off).
  void Hidden(std::string_view prompt, std::string_view answer) {
    // A fatal assertion in a helper returns from the helper only. The calling test carries on, so
    // one absent prompt can bring further failures after it; the first one is the one to read.
    ASSERT_TRUE(WaitFor(prompt)) << "no prompt " << prompt << " in\n" << pty_.Output();
    // The prompt can be on screen before echo is switched off. Typing in that gap would let the
    // terminal print the answer and break the tests that look for it in the output.
    ASSERT_TRUE(pty_.WaitForEcho(false)) << prompt;
    pty_.Type(std::string(answer) + "\n");
  }

  // Answers a prompt read visibly.
  void Visible(std::string_view prompt, std::string_view answer) {
    // There is no echo state to wait for here, so the prompt alone says that the program is ready
    // for the answer.
    ASSERT_TRUE(WaitFor(prompt)) << "no prompt " << prompt << " in\n" << pty_.Output();
    pty_.Type(std::string(answer) + "\n");
  }

  // The master secret of the session, then that of the command.
  void Secrets(const std::string& passphrase = kPassphrase) {
    // Fits only runs that ask nothing between the two secrets. Where an index, a device ID or a
    // word count is asked for in between, the tests call Hidden and Visible themselves in the
    // right order.
    Hidden("Enter master secret: ", kSecret);
    Hidden("🔑 Enter your Master Secret: ", kSecret);
    Hidden("🔑 Optional passphrase (press Enter to skip): ", passphrase);
  }

  // Gives the exit status. Tests call it before checking how the output ends, since the ending is
  // settled only once the program has exited.
  int Finish() { return pty_.Wait(60s); }
  std::string Output() { return pty_.Output(); }
  PtySession& pty() { return pty_; }

 private:
  PtySession pty_;
  // A byte offset into the whole output so far, not into the part that is new since the last wait.
  size_t cursor_ = 0;
};

// Sets the terminal state of the test process itself to colour, so the usage text built here
// carries the same escape codes as the one the child prints on its colour terminal.
std::string ColourUsage() {
  terminal::InitWith(true, "xterm-256color");
  return terminal::UsageText("qor99");
}

const std::vector<std::string_view>& BaseWords() {
  // Both statics are built on the first call and kept, so the derivation runs once for all tests.
  // The words are views, so the owner they are taken from has to live as long as they do and is
  // declared first.
  static const test_support::MnemonicOwner owner =
      test_support::SampleOwner(kSecret, kPassphrase, engine::kMinUserIndex);
  static const std::vector<std::string_view> words = owner.BaseWords();
  return words;
}

TEST(Session, TheSecretIsReadWithoutEchoAndItsLengthCountsBytes) {
  // Four two-byte characters make 8 bytes and pass although they are only four characters;
  // "abcdefg" is 7 bytes and fails. Counting characters would refuse the second case.
  struct Case {
    const char* name;
    std::string secret;
    bool accepted;
  } cases[] = {
      {"ascii", "correct horse 1", true},
      {"four two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},
      {"seven bytes", "abcdefg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session({"identity"});
    session.Hidden("Enter master secret: ", c.secret);
    // Both branches exit with 1, so the status does not tell them apart. An accepted secret is
    // recognised by the second prompt appearing and by the final message being the command's own,
    // without a timestamp.
    if (c.accepted) {
      // The command goes on to its own question; a short secret there ends it.
      session.Hidden("🔑 Enter your Master Secret: ", "short");
      EXPECT_EQ(session.Finish(), 1);
      EXPECT_TRUE(session.Output().ends_with(RedLine("❌ secret must be at least 8 characters")))
          << session.Output();
    } else {
      EXPECT_EQ(session.Finish(), 1);
      // The date and time vary from run to run, so only their shape is matched: ten characters of
      // digits and slashes, then eight of digits and colons.
      EXPECT_TRUE(std::regex_search(
          session.Output(), std::regex("\n[0-9/]{10} [0-9:]{8} ❌ Master secret must be at least "
                                       "8 characters\n$")))
          << session.Output();
    }
    // Checked after the exit in both branches, because a run that ends in an error has to turn
    // echo back on too.
    EXPECT_TRUE(session.pty().EchoOn());
    EXPECT_EQ(session.Output().find(c.secret), std::string::npos) << "the secret was echoed";
  }
}

// Commands that derive nothing never ask for the master secret.
TEST(Session, CommandsThatDeriveNothingAskForNoSecret) {
  // Help and an empty command line end with the terminal reset: attributes off, cursor shown, line
  // wrap on, current line erased. Unknown commands end with the usage text alone. "Help" is
  // refused because command names are case-sensitive. The literal "\x07" is split from "frob"
  // since a hex escape would otherwise take the f as another digit.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string ending;
  } cases[] = {
      {{"help"}, 0, ColourUsage() + "\033[0m\033[?25h\033[?7h\r\033[K"},
      {{"frobnicate", "generate"}, 1, "❌ Unknown command: frobnicate\n" + ColourUsage()},
      {{"Help"}, 1, "❌ Unknown command: Help\n" + ColourUsage()},
      // Control characters in the name are shown escaped, not sent.
      {{"\x1b[2J\x1b]0;T\x07"
        "frob"},
       1,
       "❌ Unknown command: \\x1b[2J\\x1b]0;T\\x07frob\n" + ColourUsage()},
      {{}, 1, ColourUsage() + "\033[0m\033[?25h\033[?7h\r\033[K"},
  };
  for (const Case& c : cases) {
    Session session(c.args);
    EXPECT_EQ(session.Finish(), c.status);
    std::string output = session.Output();
    EXPECT_TRUE(output.ends_with(c.ending)) << output;
    EXPECT_EQ(output.find("Enter master secret"), std::string::npos) << output;
  }
  // verify and validate (below) ask for nothing of the kind either.
  Session session({"verify"});
  // The empty answer is enough to end the command with an error; what matters here is that its own
  // question came first.
  session.Visible("📝 Enter mnemonic to verify: ", "");
  EXPECT_EQ(session.Finish(), 1);
  EXPECT_EQ(session.Output().find("Enter master secret"), std::string::npos);
}

TEST(Session, ASecretThatCannotBeReadHiddenEndsTheProgram) {
  qor99::testing::RunOptions options;
  // A secret long enough to be accepted, so the failure comes from how it is read and not from its
  // length.
  options.input = "correct horse battery\n";
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  qor99::testing::ProgramRun run = qor99::testing::RunProgram(QOR99_PROGRAM, {"identity"}, options);
  EXPECT_EQ(run.status, 1);
  // An exact match: after the prompt nothing more goes to standard output, and the reason for the
  // failure is looked for on the error stream.
  EXPECT_EQ(run.out, "Enter master secret: ");
  // The text after the colon is left open, as long as there is some; only the time, the fixed
  // wording and the end of the line are required.
  EXPECT_TRUE(
      std::regex_search(run.err, std::regex("[0-9:]{8} Failed to read master secret: .+\n$")))
      << run.err;
}

TEST(Session, CtrlCAtTheSecretPromptRestoresTheTerminal) {
  Session session({"generate"});
  ASSERT_TRUE(session.WaitFor("Enter master secret: "));
  // Without this wait the half-typed secret could be echoed before the program hides its input,
  // and the last check of the test would fail by chance.
  ASSERT_TRUE(session.pty().WaitForEcho(false));
  session.pty().Type("half a sec");
  // Byte 3 is what a terminal sends for Ctrl+C. It arrives with an unfinished line pending, so the
  // interrupt must work without Enter.
  session.pty().Type("\x03");
  EXPECT_EQ(session.Finish(), 1);
  EXPECT_TRUE(session.pty().EchoOn());
  std::string output = session.Output();
  // The order matters: the prompt line is erased and replaced by a red ^C, then the terminal is
  // reset, and only then come the two messages, so they are printed on a terminal that is already
  // back to normal.
  EXPECT_TRUE(output.ends_with(
      "Enter master secret: \r\033[K" + kRed + "^C\n" + kReset +
      "\033[0m\033[?25h\033[?7h\r\033[K\r\n\033[38;5;226m⚠️  Interrupted - memory zeroed\n" +
      kReset + "\033[38;5;46m⚠️  Terminal restored\n" + kReset))
      << output;
  EXPECT_EQ(output.find("half a sec"), std::string::npos);
}

TEST(Session, GenerateWithADeviceOptionGoesStraightToTheDevice) {
  // Type and number travel in one argument. With both known, the dialogue has nothing left to ask,
  // so Secrets() fits although the command is generate.
  Session session({"--identity", "device 5000", "generate"});
  session.Secrets();
  EXPECT_EQ(session.Finish(), 0);
  std::string output = session.Output();
  EXPECT_EQ(output.find("Identity type"), std::string::npos) << output;
  EXPECT_EQ(output.find("📟 Device ID (default"), std::string::npos) << output;

  // Uses the words of the same secret and passphrase that Secrets() types, so a match proves that
  // the device number reached the derivation.
  Result<engine::KAVOIdentity> device =
      engine::DeriveIdentityFromMnemonic(BaseWords(), 5000, "qor99");
  ASSERT_TRUE(device.has_value());
  // Searched for as one block, so the order of the lines, their spacing and their colours count as
  // well as the values. The ID is padded to seven digits: 5000 is shown as 0005000.
  EXPECT_NE(output.find("   " + kCyan + "Device ID:" + kReset + "  0005000\n   " + kCyan +
                        "Mode:" + kReset + "  " + kCyan + "[QOR-99]" + kReset +
                        "\n\n   📟 Device Name:     " + device->full_name +
                        "\n   🌐 Device FQDN:     " + device->user_identity +
                        "\n   🔍 Fingerprint:     " + device->fingerprint +
                        "\n   🔐 Full Fingerprint: " + device->full_fp + "\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("💡 Device ID 0005000 is deterministic — same secret = same device name\n"),
            std::string::npos);
}

TEST(Session, IdentityShowsUserOneWithoutAskingUnlessTheOptionNamedADevice) {
  // A device number cannot serve as a user index: 1000 lies outside 1-999. The second case
  // therefore expects a question, and the typed 7 has to win over the 1000 from the option.
  struct Case {
    std::vector<std::string> args;
    const char* typed_index;  // nullptr: no index prompt may appear
    int64_t index;
  } cases[] = {
      {{"identity"}, nullptr, 1},
      {{"--identity", "device 1000", "identity"}, "7", 7},
  };
  for (const Case& c : cases) {
    Session session(c.args);
    session.Hidden("Enter master secret: ", kSecret);
    if (c.typed_index) {
      // This question comes between the two secrets, which is why Secrets() is not used here.
      session.Visible("📛 User Identity Index (default 1, range 1-999): ", c.typed_index);
    }
    session.Hidden("🔑 Enter your Master Secret: ", kSecret);
    session.Hidden("🔑 Optional passphrase (press Enter to skip): ", kPassphrase);
    EXPECT_EQ(session.Finish(), 0);
    std::string output = session.Output();
    if (!c.typed_index) {
      EXPECT_EQ(output.find("User Identity Index"), std::string::npos);
    }

    // Only the index differs between the cases; the base words are the same, so a wrong index
    // shows up as a wrong name and fingerprint.
    Result<engine::KAVOIdentity> user =
        engine::DeriveIdentityFromMnemonic(BaseWords(), c.index, "qor99");
    ASSERT_TRUE(user.has_value());
    // The index is padded to three digits, so 7 becomes "007". The buffer has room for that and
    // the closing null; the cast matches the format whatever type int64_t is on the platform.
    char number[8];
    std::snprintf(number, sizeof number, "%03lld", (long long)c.index);
    EXPECT_NE(output.find("   " + kCyan + "User Index:" + kReset + "  #" + number + "\n   " +
                          kCyan + "Mode:" + kReset + "  " + kCyan + "[QOR-99]" + kReset +
                          "\n\n   📛 Full Name:        " + user->full_name +
                          "\n   🆔 User Identity:    " + user->user_identity +
                          "\n   🔍 Fingerprint:      " + user->fingerprint +
                          "\n   🔐 Full Fingerprint: " + user->full_fp + "\n"),
              std::string::npos)
        << output;
  }
}

// An answer the dialogue cannot use is named in a red line and the question
// comes again; an empty answer takes the default.
TEST(Session, UnusableAnswersAreSaidSoAndAskedAgain) {
  const std::string type_prompt = "Identity type (user/device, default user): ";
  const std::string user_prompt = "📛 User Identity Index (default 1, range 1-999): ";
  const std::string device_prompt = "📟 Device ID (default 1000, range 1000-9999999): ";
  // Text that is not wholly a number ("abc", "12abc") gets another refusal than a number outside
  // the range ("0", "-3", "999"). "Device" shows that the type is accepted with a capital. The
  // empty answers give user, index 1 and device 1000, shown padded as #001 and 0001000.
  struct Case {
    std::vector<std::string> types;     // answers to the type prompt, the last one usable
    std::vector<std::string> entries;   // answers to the number prompt, the last one usable
    std::vector<std::string> refusals;  // the red lines, in order
    std::string shown;                  // the identity screen's number line
  } cases[] = {
      {{""}, {""}, {}, kCyan + "User Index:" + kReset + "  #001\n"},
      {{"robot", "user"},
       {"abc", "12abc", "0", "-3", "12"},
       {"❌ Unknown identity type: robot (answer user or device)", "❌ Not a number: abc",
        "❌ Not a number: 12abc", "❌ Invalid user index: 0 (must be 1-999)",
        "❌ Invalid user index: -3 (must be 1-999)"},
       kCyan + "User Index:" + kReset + "  #012\n"},
      {{"Device"},
       {"999", ""},
       {"❌ Invalid device ID: 999 (must be 1000-9999999)"},
       kCyan + "Device ID:" + kReset + "  0001000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.back());
    Session session({"generate"});
    session.Hidden("Enter master secret: ", kSecret);
    for (const std::string& type : c.types) session.Visible(type_prompt, type);
    // The number prompt depends on the last type given, the one that was accepted. The comparison
    // is with the exact spelling in the table, so a new device case must also write "Device".
    const std::string prompt = c.types.back() == "Device" ? device_prompt : user_prompt;
    // Each answer waits for a fresh prompt after the last one. If a refusal did not ask again, the
    // next call would time out here.
    for (const std::string& entry : c.entries) session.Visible(prompt, entry);
    session.Hidden("🔑 Enter your Master Secret: ", kSecret);
    session.Hidden("🔑 Optional passphrase (press Enter to skip): ", "");
    EXPECT_EQ(session.Finish(), 0);
    std::string output = session.Output();
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
    // Each search starts where the last refusal was found, which enforces their order. Once one is
    // not found, the position is npos and the later searches fail as well.
    size_t at = 0;
    for (const std::string& refusal : c.refusals) {
      at = output.find(RedLine(refusal), at);
      EXPECT_NE(at, std::string::npos) << refusal << "\n" << output;
    }
  }
}

// The words of a mnemonic collected from the display's screens.
std::map<int, std::string> ShownWords(const std::string& output) {
  // Keyed by the number in front of the word, so the layout of the cells does not matter, and a
  // cell drawn twice just overwrites itself. Colour codes are stripped first, as they could stand
  // between number and word and hide the match.
  std::map<int, std::string> words;
  std::string plain = terminal::stripANSI(output);
  // Needs a line start or white space before the number, then a dot, one space and lower-case
  // letters: " 4. year" is stored as word 4, "year".
  std::regex cell(R"((?:^|\s)(\d+)\. ([a-z]+))");
  for (auto it = std::sregex_iterator(plain.begin(), plain.end(), cell);
       it != std::sregex_iterator(); ++it) {
    words[std::stoi((*it)[1])] = (*it)[2];
  }
  return words;
}

// The parameter is the TERM value, so each test runs once with colour and once on a plain
// terminal.
class WalletDisplay : public ::testing::TestWithParam<std::string> {};

TEST_P(WalletDisplay, NineWordsInThreeBatchesEqualTheEngineWords) {
  // --words after the command counts, in decimal.
  Session session({"wallet", "--words", "09"}, GetParam());
  session.Secrets();
  // Nine words in three batches are three words a screen. Waiting for the batch heading before
  // pressing Enter ties each key press to the batch it confirms.
  for (int batch = 1; batch <= 3; ++batch) {
    ASSERT_TRUE(session.WaitFor("- Batch " + std::to_string(batch) + "/3")) << session.Output();
    session.pty().Type("\n");
  }
  EXPECT_EQ(session.Finish(), 0);
  std::string output = session.Output();
  EXPECT_EQ(output.find("📏 Word count"), std::string::npos) << "--words was asked for";
  EXPECT_NE(output.find("💰 WALLET MNEMONIC (9 words)\n"), std::string::npos);
  EXPECT_EQ(output.find("Batch 4/"), std::string::npos);
  // In colour the span's reset, then the entry point's terminal reset.
  const std::string tail = GetParam() == "dumb" ? "" : kReset + "\033[0m\033[?25h\033[?7h\r\033[K";
  EXPECT_TRUE(output.ends_with("⚠️  You used a passphrase - you MUST remember it!\n" + tail))
      << output;

  // Repeats the derivation in steps: the proof comes back as hex, is decoded to bytes, and those
  // bytes give nine words. The two strings passed in must be the ones typed above.
  Result<Bytes> proof = HexDecode(engine::deriveProofCLI(kSecret, kPassphrase, "wallet").value());
  ASSERT_TRUE(proof.has_value());
  Result<SecureString> expected = engine::DeriveMnemonicFromEntropy(*proof, 9);
  ASSERT_TRUE(expected.has_value());
  // These are views into the mnemonic, so it must stay alive and unchanged until the comparison is
  // done.
  std::vector<std::string_view> expected_words = unicode::Fields(*expected);
  std::map<int, std::string> shown = ShownWords(output);
  // Comes before the loop because indexing the map with an absent number would quietly insert an
  // empty word. It also shows that nothing else on the screens was taken for a numbered word.
  ASSERT_EQ(shown.size(), 9u) << output;
  for (int p = 1; p <= 9; ++p) EXPECT_EQ(shown[p], expected_words[p - 1]) << "word " << p;
}

INSTANTIATE_TEST_SUITE_P(Terminals, WalletDisplay, ::testing::Values("xterm-256color", "dumb"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "xterm-256color" cannot be used as it is.
                           return info.param == "dumb" ? std::string("Dumb") : "Colour";
                         });

// The counts `verify` accepts are the counts a wallet is made with: others
// are refused before any question.
TEST(Session, WalletCountsAreCheckedBeforeAnyPrompt) {
  // The mode decides the rule: 18 is a multiple of 9 but is refused for bip39, and 10 is refused
  // because the steps are of 9. "-5" must be read as the value of --words, not as another option.
  // The options stand before the command in some cases and after it in others.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--mode", "bip39", "--words", "18", "wallet"},
       "❌ invalid BIP39 word count: 18 (must be 12 or 24)"},
      {{"--words", "-5", "wallet"},
       "❌ invalid QOR-99 word count: -5 (must be 9 to 99 in steps of 9)"},
      {{"wallet", "--words", "10"},
       "❌ invalid QOR-99 word count: 10 (must be 9 to 99 in steps of 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Session session(c.args);
    // Nothing is typed, so a count that slipped through would leave the program waiting at a
    // prompt and this status check would fail.
    EXPECT_EQ(session.Finish(), 1);
    std::string output = session.Output();
    EXPECT_TRUE(output.ends_with(RedLine(c.line))) << output;
    EXPECT_EQ(output.find("Enter master secret"), std::string::npos) << output;
  }
}

TEST(Session, WalletFailures) {
  Session session({"wallet"});
  session.Hidden("Enter master secret: ", kSecret);
  // Counts it cannot make are said so, and asked again.
  for (const char* count : {"10", "abc"}) session.Visible("📏 Word count (default 27): ", count);
  session.Visible("📏 Word count (default 27): ", "");
  // Eight digits pass the length check, so this reaches the rule against secrets made of numbers
  // only.
  session.Hidden("🔑 Enter your Master Secret: ", "12345678");
  EXPECT_EQ(session.Finish(), 1);
  std::string output = session.Output();
  EXPECT_NE(output.find(RedLine("❌ invalid QOR-99 word count: 10 (must be 9 to 99 in steps of 9)")),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(RedLine("❌ Not a number: abc")), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with(
      RedLine("❌ secret cannot be numbers only - please include letters or symbols")))
      << output;
  // The failure has to come before the first screen of words is drawn.
  EXPECT_EQ(output.find("Batch"), std::string::npos);
}

TEST(Session, VerifyChecksTheWordsAndTheBip39Checksum) {
  const std::string bip39 =
      "legal winner thank year wave sausage worth useful legal winner thank yellow";
  const std::string swapped =
      "winner legal thank year wave sausage worth useful legal winner thank yellow";
  {
    // Swapping the first two words leaves every word in the list, so only the checksum can object.
    // Twelve words carry 4 checksum bits, so about one change in 16 would pass by chance; this
    // makes sure the chosen swap does not.
    std::vector<std::string_view> words = unicode::Fields(swapped);
    ASSERT_FALSE(engine::VerifyBIP39Checksum(words)) << "the swap keeps the checksum";
  }
  const std::string purple = "\033[38;5;141m";
  // The count picks the mode: nine words are QOR99, twelve are BIP39, and ten fit neither. Letter
  // case is ignored when looking words up, but a bad word is reported as typed, with its place
  // counted from 1: "Yeer" is 4:Yeer. Blanks alone count as no words.
  struct Case {
    std::string typed;
    int status;
    std::string ending;
  } cases[] = {
      {"Legal WINNER thank Year wave sausage worth useful LEGAL", 0,
       purple + "📋 Detected mode: QOR99" + kReset + "\n\n\033[38;5;46m✅ Valid mnemonic!" + kReset +
           "\n" + kCyan +
           "ℹ️  QOR-99 mnemonics have no checksum: the words and their count were checked, not "
           "that they are yours.\n" +
           kReset + "   Word Count:  9\n   Mode:        QOR99\n"},
      {"legal winner thank yeer wave sausage worth useful legal", 1,
       RedLine("❌ Invalid words: 4:yeer")},
      {"legal winner thank Yeer wave sausage worth usefull legal", 1,
       RedLine("❌ Invalid words: 4:Yeer, 8:usefull")},
      {bip39, 0,
       "✅ Valid mnemonic!" + kReset +
           "\n   Word Count:  12\n   Mode:        BIP39\n   Checksum:    ✓ Valid\n"},
      {swapped, 1, RedLine("❌ Invalid BIP39 checksum")},
      {"legal winner thank year wave sausage worth useful legal winner", 1,
       RedLine("❌ Invalid word count: 10 (QOR-99: 9 to 99 in steps of 9; BIP-39: 12 or 24)")},
      {"   ", 1, RedLine("❌ No words entered")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Session session({"verify"});
    session.Visible("📝 Enter mnemonic to verify: ", c.typed);
    EXPECT_EQ(session.Finish(), c.status);
    std::string output = session.Output();
    // Only a successful run adds the terminal reset after its text. A refusal ends with its red
    // line.
    EXPECT_TRUE(
        output.ends_with(c.ending + (c.status == 0 ? "\033[0m\033[?25h\033[?7h\r\033[K" : "")))
        << output;
  }
}

TEST(Session, DebugShowsTheChecksumComparisonWithoutItsValues) {
  const std::string bip39 =
      "legal winner thank year wave sausage worth useful legal winner thank yellow";
  const std::string line = "[DEBUG] Checksum verification: expected=[redacted], actual=[redacted]";
  // Run both ways with the same valid mnemonic, so the option is the only difference and the debug
  // line has to appear and disappear with it.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "--debug" : "no --debug");
    std::vector<std::string> args;
    if (debug) args.push_back("--debug");
    args.push_back("verify");
    Session session(args);
    session.Visible("📝 Enter mnemonic to verify: ", bip39);
    EXPECT_EQ(session.Finish(), 0);
    std::string output = session.Output();
    if (debug) {
      // The comparison has to be reported before the verdict that rests on it.
      size_t at = output.find(line);
      ASSERT_NE(at, std::string::npos) << output;
      EXPECT_LT(at, output.find("✅ Valid mnemonic!")) << output;
    } else {
      EXPECT_EQ(output.find("[DEBUG]"), std::string::npos) << output;
    }
  }
}

TEST(Session, AWalletDisplayThatTimesOutIsNotASuccess) {
  const std::string line =
      "⏱  Display timed out after 3 of 9 words - nothing confirmed; run wallet again";
  // Only the first batch of three is shown before time runs out, hence "3 of 9". On the colour
  // terminal the ending begins by leaving the alternate screen (1049l) and showing the cursor
  // again; the dumb one gets the same two sentences without escape codes.
  struct Case {
    const char* term;
    std::string ending;
  } cases[] = {
      // The alternate screen is left first, so the line stays readable.
      {"xterm-256color",
       "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen "
       "cleared - memory zeroed\n" +
           kReset + RedLine(line)},
      {"dumb", "✅ Screen cleared - memory zeroed\n" + line + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    // The wallet command with one second per batch: nobody presses Enter.
    Session session({"1", "9"}, c.term, QOR99_WALLET_PROBE);
    // This program starts at the command's own question, so Secrets(), which first waits for the
    // session's prompt, would not fit.
    session.Hidden("🔑 Enter your Master Secret: ", kSecret);
    session.Hidden("🔑 Optional passphrase (press Enter to skip): ", kPassphrase);
    ASSERT_TRUE(session.WaitFor("- Batch 1/3")) << session.Output();
    EXPECT_EQ(session.Finish(), 1);
    std::string output = session.Output();
    EXPECT_TRUE(output.ends_with(c.ending)) << output;
    EXPECT_EQ(output.find("Batch 2/3"), std::string::npos);
    // A timeout must print none of the closing words of a finished display, since the user has not
    // confirmed having seen the words.
    for (const char* success :
         {"Done. Memory zeroed", "Store this securely", "You used a passphrase"})
      EXPECT_EQ(output.find(success), std::string::npos) << success;
  }
}

TEST(Session, APassphraseOptionGetsAWarningAndChangesNoDerivation) {
  // Ends with the prompt, so a match proves that the warning stands directly before the first
  // question.
  const std::string warning =
      "\033[38;5;226m⚠️  --passphrase is not used by the commands: type the "
      "passphrase when asked\n" +
      kReset + "Enter master secret: ";
  {
    // Help asks for no passphrase, so the warning would be of no use there and has to stay away.
    Session session({"--passphrase", kPassphrase, "help"});
    EXPECT_EQ(session.Finish(), 0);
    EXPECT_EQ(session.Output().find("--passphrase is not used"), std::string::npos);
  }
  // Enter at the passphrase prompt derives without a passphrase, whatever the option said.
  Session session({"--passphrase", kPassphrase, "--words", "9", "wallet"});
  // The option holds a passphrase but an empty one is typed. The expected words below are derived
  // with an empty passphrase, so they would differ if the option had any effect.
  session.Secrets("");
  for (int batch = 1; batch <= 3; ++batch) {
    ASSERT_TRUE(session.WaitFor("- Batch " + std::to_string(batch) + "/3")) << session.Output();
    session.pty().Type("\n");
  }
  EXPECT_EQ(session.Finish(), 0);
  std::string output = session.Output();
  size_t warned = output.find(warning);
  EXPECT_NE(warned, std::string::npos) << output;
  // First and last occurrence are equal when there is one, but also when there is none, so the
  // check above that the warning was found is needed too.
  EXPECT_EQ(output.find("--passphrase is not used"), output.rfind("--passphrase is not used"))
      << "one warning only";

  Result<Bytes> proof = HexDecode(engine::deriveProofCLI(kSecret, "", "wallet").value());
  ASSERT_TRUE(proof.has_value());
  Result<SecureString> expected = engine::DeriveMnemonicFromEntropy(*proof, 9);
  ASSERT_TRUE(expected.has_value());
  std::vector<std::string_view> expected_words = unicode::Fields(*expected);
  std::map<int, std::string> shown = ShownWords(output);
  ASSERT_EQ(shown.size(), 9u) << output;
  for (int p = 1; p <= 9; ++p) EXPECT_EQ(shown[p], expected_words[p - 1]) << "word " << p;
}

// The terminal's column of the table of secrets (tests/vectors/secret_forms.json;
// the console, the pages and the API are in tests/frontend/secret_forms.test.js):
// the identity it shows is that of the NFKD form of what was typed, it warns
// before deriving exactly when the text has other forms, and its identity is
// the console's exactly when the table says so.
TEST(Session, TheTableOfSecretsInTheTerminal) {
  std::ifstream in(std::string(QOR99_SOURCE_DIR) + "/tests/vectors/secret_forms.json");
  json::Value table = json::Value::parse(in);
  // A lower bound on the rows, so that a shortened table cannot pass merely by giving the loop
  // less to do.
  ASSERT_GE(table["rows"].size(), 16u);
  const std::string warning = "⚠️  " + std::string(kOtherFormsWarning) + "\n";
  for (const json::Value& row : table["rows"]) {
    const std::string secret = row["secret"], passphrase = row["passphrase"];
    SCOPED_TRACE(row["name"].get<std::string>());
    // On a plain terminal there are no colour codes, so the warning and the identity line can be
    // searched for as bare text.
    Session session({"identity"}, "dumb");
    session.Hidden("Enter master secret: ", secret);
    session.Hidden("🔑 Enter your Master Secret: ", secret);
    session.Hidden("🔑 Optional passphrase (press Enter to skip): ", passphrase);
    EXPECT_EQ(session.Finish(), 0) << session.Output();
    const std::string output = session.Output();

    const size_t warned = output.find(warning);
    // Both directions are checked: a row marked for a warning must have it, and a row that is not
    // must be without it.
    EXPECT_EQ(warned != std::string::npos, row["warning"].get<bool>()) << output;
    if (warned != std::string::npos) {
      EXPECT_LT(warned, output.find("🔐 Deriving proof"));
    }

    // The terminal's rule: secret and passphrase are both normalized to NFKD before user 1 is
    // derived.
    const std::string shown = test_support::SampleOwner(unicode::NormalizeNFKD(secret),
                                                        unicode::NormalizeNFKD(passphrase), 1)
                                  .username;
    EXPECT_NE(output.find("   🆔 User Identity:    " + shown + "\n"), std::string::npos) << output;
    // The console's rule: the secret is trimmed and the passphrase is taken as it is. The
    // comparison below tests the table's column against these two derivations, after the program's
    // output has been checked against the first.
    const std::string console =
        test_support::SampleOwner(TrimLikeBrowser(secret), passphrase, 1).username;
    EXPECT_EQ(shown == console, row["terminal_equals_console"].get<bool>());
  }
}

// validate tests 10 000 mnemonics position by position and says so.
TEST(Session, ValidateTestsEveryPositionOfTheWallet) {
  for (const char* mode : {"qor99", "bip39"}) {
    SCOPED_TRACE(mode);
    Session session({"--mode", mode, "validate"});
    EXPECT_EQ(session.Finish(), 0);
    std::string output = terminal::stripANSI(session.Output());
    EXPECT_EQ(output.find("Enter master secret"), std::string::npos);
    // Compared as a string because the loop variable is a pointer, and == on two pointers would
    // compare addresses. The counts are the lengths tested per mode, so each mode must print that
    // many position lines.
    const int positions = std::string(mode) == "qor99" ? 27 : 24;
    EXPECT_NE(output.find("   Wordlist size: 2048 words\n"), std::string::npos) << output;
    EXPECT_NE(
        output.find("   10000 " + std::string(mode == std::string("qor99") ? "QOR-99" : "BIP-39") +
                    " mnemonics of " + std::to_string(positions) + " words"),
        std::string::npos)
        << output;
    // The list has 2048 words, which leaves 2047 degrees of freedom. A line that reports another
    // number is not counted and makes the total below fall short.
    std::regex line(R"(   Position +(\d+): chi-square +[0-9.]+, df 2047, p = [0-9.]+\n)");
    int lines = 0;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it)
      ++lines;
    EXPECT_EQ(lines, positions) << output;
    EXPECT_NE(output.find("✅ Validation check complete\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("placeholder"), std::string::npos);
  }
}

}  // namespace
}  // namespace qor99::cli

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tests call the engine in this process as well as in the child, so the word lists are set
  // up here before the first test runs.
  qor99::wordlists::Initialize();
  return RUN_ALL_TESTS();
}
