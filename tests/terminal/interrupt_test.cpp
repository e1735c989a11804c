// The hidden read and the interrupt handling, seen from outside on a
// pseudo-terminal: echo off while the secret is typed, echo back afterwards,
// also when Ctrl+C or SIGTERM ends the program in the middle of the read.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "terminal/child_process.h"

namespace qor99::testing {
namespace {

const std::string kProbe = QOR99_INTERRUPT_PROBE;
const std::vector<std::string> kEnv = {"TERM=xterm-256color", "PATH=/usr/bin:/bin"};

const std::string kReset = "\033[0m\033[?25h\033[?7h\r\033[K";
const std::string kClosing =
    "\r\n\033[38;5;226m⚠️  Interrupted - memory zeroed\n\033[0m\033[38;5;46m⚠️  Terminal "
    "restored\n\033[0m";

TEST(HiddenRead, EchoIsOffWhileTypingAndBackAfterwards) {
  PtySession probe(kProbe, {}, kEnv);
  ASSERT_TRUE(probe.started());
  // The program may have switched echo off already; the terminal had it on.
  ASSERT_TRUE(probe.EchoOnAtStart());
  ASSERT_TRUE(probe.WaitForOutput("Enter master secret: "));
  ASSERT_TRUE(probe.WaitForEcho(false));
  probe.Type(" s3cret caf\xC3\xA9\n");
  ASSERT_TRUE(probe.WaitForOutput("read: "));
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_TRUE(probe.EchoOn());
  std::string output = probe.Output();
  EXPECT_EQ(output.find("s3cret"), std::string::npos) << "the secret was echoed: " << output;
  // A line feed after the hidden read, then the NFKD bytes, untrimmed.
  EXPECT_NE(output.find("Enter master secret: \nread: 207333637265742063616665cc81\n"),
            std::string::npos)
      << output;
}

TEST(HiddenRead, EndOfInputEndsTheLineWithoutAVisibleRead) {
  PtySession probe(kProbe, {}, kEnv);
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.WaitForOutput("Enter master secret: "));
  ASSERT_TRUE(probe.WaitForEcho(false));
  probe.Type("\x04");  // Ctrl+D on an empty line
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_TRUE(probe.EchoOn());
  EXPECT_NE(probe.Output().find("Enter master secret: \nread: \n"), std::string::npos)
      << probe.Output();
}

struct Interrupt {
  const char* name;
  bool display;
  bool by_keyboard;  // Ctrl+C typed on the terminal, else SIGTERM sent
  friend void PrintTo(const Interrupt& interrupt, std::ostream* os) { *os << interrupt.name; }
};

class InterruptDuringHiddenRead : public ::testing::TestWithParam<Interrupt> {};

TEST_P(InterruptDuringHiddenRead, RestoresEchoAndExitsWithStatusOne) {
  const Interrupt& interrupt = GetParam();
  PtySession probe(
      kProbe, interrupt.display ? std::vector<std::string>{"display"} : std::vector<std::string>{},
      kEnv);
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.WaitForOutput("Enter master secret: "));
  ASSERT_TRUE(probe.WaitForEcho(false));
  probe.Type("hunter7x");
  if (interrupt.by_keyboard) {
    probe.Type("\x03");
  } else {
    probe.Signal(SIGTERM);
  }
  EXPECT_EQ(probe.Wait(), 1);
  EXPECT_TRUE(probe.EchoOn());
  std::string output = probe.Output();
  std::string expected = "Enter master secret: \r\033[K\033[38;5;196m^C\n\033[0m";
  if (interrupt.display) {
    expected +=
        "\033[?1049l\033[?25h" + kReset + "\033[38;5;46m✅ Screen cleared - memory zeroed\n\033[0m";
  }
  expected += kReset + kClosing;
  size_t prompt = output.find("Enter master secret: ");
  ASSERT_NE(prompt, std::string::npos) << output;
  EXPECT_EQ(output.substr(prompt), expected);
  EXPECT_EQ(output.find("hunter7x"), std::string::npos) << "typed text was echoed: " << output;
}

INSTANTIATE_TEST_SUITE_P(Interrupts, InterruptDuringHiddenRead,
                         ::testing::Values(Interrupt{"CtrlC", false, true},
                                           Interrupt{"SigTerm", false, false},
                                           Interrupt{"CtrlCDuringDisplay", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor99::testing
