/*
 * Checks that a stored master secret can be taken over and wiped, and that the interrupt handler
 * prints its closing lines and exits with status 1. The handler ends its process, so
 * InterruptOutput runs it in a child and hands the output back as a string. The last test compares
 * that string byte for byte for the four combinations of colour and active display.
 */
#include "terminal/secret.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "terminal/display_active.h"
#include "terminal/interrupt.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

TEST(MasterSecret, StoreTakesOverAndWipeEmpties) {
  SecureString secret("correct horse battery staple");
  StoreMasterSecret(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from secrets are wiped
  EXPECT_TRUE(HasMasterSecret());
  WipeMasterSecret();
  EXPECT_FALSE(HasMasterSecret());
  WipeMasterSecret();  // wiping twice is harmless
  EXPECT_FALSE(HasMasterSecret());
}

// Runs handleInterrupt in a child process (a death test) with standard output
// in a shared in-memory file, and returns what it wrote.
std::string InterruptOutput(bool color, bool display_active) {
  int file = memfd_create("interrupt-output", 0);
  // The empty pattern accepts whatever the child writes to standard error; only the exit status is
  // checked here.
  EXPECT_EXIT(
      {
        dup2(file, STDOUT_FILENO);
        InitWith(color, "xterm-256color");
        SetDisplayActive(display_active);
        StoreMasterSecret(SecureString("a secret to wipe"));
        handleInterrupt();
      },
      ::testing::ExitedWithCode(1), "");
  std::string text;
  char buffer[4096];
  // The child's writes moved the file offset it shares with this descriptor, so a plain read would
  // start at the end. pread with its own offset starts at 0.
  off_t offset = 0;
  for (ssize_t n; (n = pread(file, buffer, sizeof buffer, offset)) > 0; offset += n)
    text.append(buffer, n);
  close(file);
  return text;
}

TEST(HandleInterrupt, WritesClosingLinesAndExitsWithStatusOne) {
  const std::string closing_plain =
      "\r\n⚠️  Interrupted - memory zeroed\n⚠️  Terminal restored\n";
  EXPECT_EQ(InterruptOutput(false, false), "\r^C\n" + closing_plain);
  // Without colour, an active display is pushed away by 50 newlines; with colour, the alternate
  // screen is left instead.
  EXPECT_EQ(InterruptOutput(false, true), "\r^C\n" + std::string(50, '\n') +
                                              "✅ Screen cleared - memory zeroed\n" + closing_plain);
  const std::string reset = "\033[0m\033[?25h\033[?7h\r\033[K";
  const std::string closing_colored =
      "\r\n\033[38;5;226m⚠️  Interrupted - memory zeroed\n\033[0m\033[38;5;46m⚠️  Terminal "
      "restored\n\033[0m";
  EXPECT_EQ(InterruptOutput(true, false),
            "\r\033[K\033[38;5;196m^C\n\033[0m" + reset + closing_colored);
  EXPECT_EQ(InterruptOutput(true, true),
            "\r\033[K\033[38;5;196m^C\n\033[0m" + std::string("\033[?1049l\033[?25h") + reset +
                "\033[38;5;46m✅ Screen cleared - memory zeroed\n\033[0m" + reset + closing_colored);
}

}  // namespace
}  // namespace qor99::terminal
