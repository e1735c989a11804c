#include "terminal/banner.h"

#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "terminal/capture.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

using qor99::testing::CapturedStdout;

const std::string kFrame(69, '=');

// The notice block between the frame lines, for a given mode line.
std::string Notice(const std::string& mode_line) {
  return " ⚠️ SECURITY NOTICE:\n"
         "   • Close terminal after use to clear scrollback\n"
         "   • Do not run in terminal multiplexers (tmux, screen)\n"
         "   • Mnemonic is NEVER stored on disk\n"
         "   • Words are confirmed in batches of 3\n"
         "   • 18-second timeout per batch (auto-exit if idle)\n"
         "   • Terminal state reset on Ctrl+C\n" +
         mode_line +
         "   • Identity Index: 001-999 per Master Secret\n"
         "   • Web QR code available in browser interface\n"
         "   • Reverse proxy support: --trust-proxy\n";
}

const std::string kQorTitle =
    "           KAVO Mnemonic System v2.0.0 \033[38;5;51m[QOR-99]\033[0m              \n";
const std::string kBipTitle =
    "           KAVO Mnemonic System v2.0.0 \033[38;5;208m[BIP-39]\033[0m              \n";
const std::string kQorModeLine = "   • Mode: QOR-99 (9-99 words, Argon2id 256MB)\n";
const std::string kBipModeLine = "   • Mode: BIP-39 (12/24 words, PBKDF2)\n";

TEST(Banner, ColorsOffKeepOnlyTheTitleSequences) {
  struct Off {
    bool is_terminal;
    const char* term;
  } offs[] = {{false, "xterm-256color"}, {true, nullptr}, {true, ""}, {true, "dumb"}};
  for (const Off& off : offs) {
    InitWith(off.is_terminal, off.term);
    EXPECT_EQ(BannerText("qor99"),
              kFrame + "\n" + kQorTitle + kFrame + "\n" + Notice(kQorModeLine) + kFrame + "\n\n");
    EXPECT_EQ(BannerText("bip39"),
              kFrame + "\n" + kBipTitle + kFrame + "\n" + Notice(kBipModeLine) + kFrame + "\n\n");
  }
}

TEST(Banner, ColorsOnFrameInPurpleNoticeInRed) {
  InitWith(true, "xterm-256color");
  EXPECT_EQ(BannerText("bip39"), "\033[38;5;141m" + kFrame + "\n" + kBipTitle + kFrame + "\n" +
                                     "\033[38;5;196m" + Notice(kBipModeLine) + "\033[38;5;141m" +
                                     kFrame + "\n" + "\033[0m\n");
}

TEST(Banner, PrintBannerWritesTheBannerOfTheGivenMode) {
  InitWith(false, nullptr);
  CapturedStdout out;
  PrintBanner("bip39");
  std::string text = out.Take();
  EXPECT_EQ(text, BannerText("bip39"));
  EXPECT_NE(text.find(kBipTitle), std::string::npos);
}

// The usage text with every colour sequence taken as a parameter, so one
// template serves both colour modes.
std::string ExpectedUsage(const std::string& mode_tag, const std::string& cyan_on,
                          const std::string& green_on, const std::string& off) {
  const std::string cyan = "\033[38;5;51m", orange = "\033[38;5;208m", green = "\033[38;5;46m",
                    yellow = "\033[38;5;226m", reset = "\033[0m";
  return "\n" + cyan_on + "Usage:" + off + "\n" +
         "  qor99 [--mode <qor99|bip39>] [--identity \"user <001-999>\"] [--identity \"device "
         "<1000-9999999>\"] "
         "[--words <count>] [--passphrase <phrase>] [--debug] [--stretch <factor>] [--web] "
         "[--trust-proxy] "
         "[--external-url <url>] [--listen <addr>] [--tls-cert <file> --tls-key <file>] "
         "[--data-dir <dir>] "
         "<command>\n"
         "\n" +
         cyan_on + "Current Mode:" + off + "\n" + "  " + mode_tag + "\n\n" + cyan_on +
         "Commands:" + off + "\n" +
         "  generate    Generate a user or device identity (asks which)\n"
         "  wallet      Generate a wallet mnemonic\n"
         "  identity    Show a user identity (default: user 001)\n"
         "  device      Show a device identity (default: device 0001000)\n"
         "  verify      Verify mnemonic is valid\n"
         "  validate    Test the spread of words over 10,000 random mnemonics\n"
         "  export-console FILE  Write the offline console (one HTML file) to FILE\n"
         "  help        Show this help message\n"
         "\n" +
         cyan_on + "Options:" + off + "\n" +
         "  --mode              Generation mode: qor99 (default) or bip39\n"
         "  --identity user     User identity index: 001-999 (default: 001)\n"
         "  --identity device   Device identity index: 0001000-9999999 (default: 0001000)\n"
         "  --words             Word count for wallet: 9-99 in steps of 9 (qor99), 12 or 24 "
         "(bip39)\n"
         "  --passphrase        Optional passphrase\n"
         "  --stretch           Extra stretching factor for QOR-99\n"
         "  --debug             Enable debug output\n"
         "  --web internal      Start web server listening on localhost\n"
         "  --web external      Start web server listening on all interfaces (0.0.0.0)\n"
         "  --trust-proxy       Behind a reverse proxy on this host: listen on 127.0.0.1 (unless\n"
         "                      --web external or --listen), no external-access warning\n"
         "  --external-url      External URL when behind reverse proxy (e.g., "
         "https://qor99.example.com)\n"
         "  --listen            Custom listen address (overrides --web mode)\n"
         "  --dev               Development mode - serve frontend from disk\n"
         "  --tls-cert <file>   Serve HTTPS with this PEM certificate (with --tls-key)\n"
         "  --tls-key <file>    PEM private key of --tls-cert (mode 0600 or stricter)\n"
         "  --data-dir <dir>    Where the web service keeps its audit log, token database and\n"
         "                      identity files (default: the working directory)\n"
         "\n" +
         cyan_on + "Word Counts:" + off + "\n" +  //
         "  " + cyan + "User Identity:" + reset + "    9 words (fixed)\n" + "  " + cyan +
         "Device Identity:" + reset + "  9 words (fixed)\n" + "  " + cyan +
         "QOR-99 Wallet:" + reset + "     27 words (default)\n" + "  " + orange +
         "BIP-39 Wallet:" + reset + "     24 words (default)\n" + "\n" +  //
         cyan_on + "Identity Formats:" + off + "\n" +                     //
         "  " + green + "Users (1-999):" + reset +
         "        firstname.lastname:word1-word2-word3.kavo\n" + "  " + yellow +
         "Devices (1000-9999999):" + reset + "  word1-word2.word3-word4.kavo\n" + "\n" + green_on +
         "Examples:" + off + "\n" +
         "  qor99 generate\n"
         "  qor99 --mode bip39 generate\n"
         "  qor99 --identity \"user 002\" generate\n"
         "  qor99 --identity \"device 1000\" generate\n"
         "  qor99 wallet\n"
         "  qor99 verify\n"
         "  qor99 --web external --external-url https://qor99.example.com\n"
         "\n";
}

TEST(Usage, ColorsOffHeadingsPlainLabelsColored) {
  InitWith(false, "dumb");
  EXPECT_EQ(UsageText("qor99"), ExpectedUsage("\033[38;5;51m[QOR-99]\033[0m", "", "", ""));
  EXPECT_EQ(UsageText("bip39"), ExpectedUsage("\033[38;5;208m[BIP-39]\033[0m", "", "", ""));
}

TEST(Usage, ColorsOnHeadingsColored) {
  InitWith(true, "xterm-256color");
  EXPECT_EQ(UsageText("qor99"), ExpectedUsage("\033[38;5;51m[QOR-99]\033[0m", "\033[38;5;51m",
                                              "\033[38;5;46m", "\033[0m"));
}

TEST(Usage, PrintUsageWritesTheUsageOfTheGivenMode) {
  InitWith(false, nullptr);
  for (const char* mode : {"qor99", "bip39"}) {
    CapturedStdout out;
    PrintUsage(mode);
    EXPECT_EQ(out.Take(), UsageText(mode)) << mode;
  }
}

}  // namespace
}  // namespace qor99::terminal
