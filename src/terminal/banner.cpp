/*
 * Builds the start banner and the help text as complete strings and prints them. `BannerText` and
 * `UsageText` take the mode, look up its colour and badge, and append fixed text section by
 * section; `PrintBanner` and `PrintUsage` pass the result to `Write` in one call. Colour sequences
 * act on whatever follows them, so the order of the appends decides what is coloured.
 */
#include "terminal/banner.h"

#include <string_view>

#include "common/format.h"
#include "common/settings.h"
#include "terminal/colors.h"
#include "terminal/output.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

// Ends in its own line break, so it is appended as a whole line.
constexpr std::string_view kFrameLine =
    "=====================================================================\n";

// A sequence that is written only when colours are on.
std::string_view ifColor(std::string_view sequence) {
  // An empty view makes the append a no-op, so callers can chain it without testing for colours
  // themselves.
  return ColorEnabled() ? sequence : std::string_view();
}

// The line break is added after `Colored` returns, which keeps it outside the coloured text.
std::string heading(std::string_view text, std::string_view color) {
  return Colored(text, color) + "\n";
}

}  // namespace

std::string BannerText(std::string_view mode) {
  std::string_view color = GetModeColor(mode);
  std::string_view badge = GetModeBadge(mode);
  std::string text;
  text.append(ifColor(kPurple)).append(kFrameLine);
  // A `string_view` need not end in a NUL, so each one is passed as a length and a pointer for
  // `%.*s`, with the length cast to the `int` that `*` expects. The four pairs must stay in the
  // order version, colour, badge, reset.
  text += Sprintf("           KAVO Mnemonic System v%.*s %.*s%.*s%.*s              \n",
                  static_cast<int>(kVersion.size()), kVersion.data(),
                  static_cast<int>(color.size()), color.data(), static_cast<int>(badge.size()),
                  badge.data(), static_cast<int>(kReset.size()), kReset.data());
  // Red is switched on after the lower frame line and stays in force over the whole notice, the
  // mode line included, until purple replaces it for the closing frame.
  text.append(kFrameLine).append(ifColor(kRed));
  // The batch size and the timeout are literal text here, not read from a constant, so a change to
  // either behaviour needs an edit in this string too.
  text +=
      " ⚠️ SECURITY NOTICE:\n"
      "   • Close terminal after use to clear scrollback\n"
      "   • Do not run in terminal multiplexers (tmux, screen)\n"
      "   • Mnemonic is NEVER stored on disk\n"
      "   • Words are confirmed in batches of 3\n"
      "   • 18-second timeout per batch (auto-exit if idle)\n"
      "   • Terminal state reset on Ctrl+C\n";
  // Any mode other than `kModeQor99` gets the BIP-39 line, an unknown one included.
  text += mode == kModeQor99 ? "   • Mode: QOR-99 (9-99 words, Argon2id 256MB)\n"
                             : "   • Mode: BIP-39 (12/24 words, PBKDF2)\n";
  text +=
      "   • Identity Index: 001-999 per Master Secret\n"
      "   • Web QR code available in browser interface\n"
      "   • Reverse proxy support: --trust-proxy\n";
  // The reset must come last; without it the purple would carry over into whatever the terminal
  // prints next.
  text.append(ifColor(kPurple)).append(kFrameLine).append(ifColor(kReset)).append("\n");
  return text;
}

std::string UsageText(std::string_view mode) {
  std::string_view color = GetModeColor(mode);
  std::string_view badge = GetModeBadge(mode);
  // Fills a format holding exactly two `%s`: the colour, then the reset. The views are copied into
  // strings because `%s` needs a terminating NUL; these temporaries live until the call has
  // returned. A literal percent sign in such a format would have to be doubled.
  auto label = [](const char* format, std::string_view label_color) {
    return Sprintf(format, std::string(label_color).c_str(), std::string(kReset).c_str());
  };
  // Made a `std::string` so that it can be joined with `+`; it serves both the `--external-url`
  // option and the last example.
  const std::string url(kExampleExternalURL);
  std::string text = "\n";
  text += heading("Usage:", kCyan);
  // Appended directly rather than through `Sprintf`, so a percent sign would need no doubling in
  // this block.
  text +=
      "  qor99 [--mode <qor99|bip39>] [--identity \"user <001-999>\"] [--identity \"device "
      "<1000-9999999>\"] "
      "[--words <count>] [--passphrase <phrase>] [--debug] [--stretch <factor>] [--web] "
      "[--trust-proxy] "
      "[--external-url <url>] [--listen <addr>] [--tls-cert <file> --tls-key <file>] "
      "[--data-dir <dir>] "
      "<command>\n"
      "\n";
  // The one section that depends on `mode`; the rest of the help reads the same in both modes.
  text += heading("Current Mode:", kCyan);
  text.append("  ").append(color).append(badge).append(kReset).append("\n\n");
  text += heading("Commands:", kCyan);
  text +=
      "  generate    Generate a user or device identity (asks which)\n"
      "  wallet      Generate a wallet mnemonic\n"
      "  identity    Show a user identity (default: user 001)\n"
      "  device      Show a device identity (default: device 0001000)\n"
      "  verify      Verify mnemonic is valid\n"
      "  validate    Test the spread of words over 10,000 random mnemonics\n"
      "  export-console FILE  Write the offline console (one HTML file) to FILE\n"
      "  help        Show this help message\n"
      "\n";
  text += heading("Options:", kCyan);
  // Ranges and defaults are typed out by hand and recur in other sections: 001-999 also stands in
  // the usage line and the banner, so a changed limit has to be updated in each place.
  text +=
      "  --mode              Generation mode: qor99 (default) or bip39\n"
      "  --identity user     User identity index: 001-999 (default: 001)\n"
      "  --identity device   Device identity index: 0001000-9999999 (default: 0001000)\n"
      "  --words             Word count for wallet: 9-99 in steps of 9 (qor99), 12 or 24 (bip39)\n"
      "  --passphrase        Optional passphrase\n"
      "  --stretch           Extra stretching factor for QOR-99\n"
      "  --debug             Enable debug output\n"
      "  --web internal      Start web server listening on localhost\n"
      "  --web external      Start web server listening on all interfaces (0.0.0.0)\n"
      "  --trust-proxy       Behind a reverse proxy on this host: listen on 127.0.0.1 (unless\n"
      "                      --web external or --listen), no external-access warning\n";
  text += "  --external-url      External URL when behind reverse proxy (e.g., " + url + ")\n";
  text +=
      "  --listen            Custom listen address (overrides --web mode)\n"
      "  --dev               Development mode - serve frontend from disk\n"
      "  --tls-cert <file>   Serve HTTPS with this PEM certificate (with --tls-key)\n"
      "  --tls-key <file>    PEM private key of --tls-cert (mode 0600 or stricter)\n"
      "  --data-dir <dir>    Where the web service keeps its audit log, token database and\n"
      "                      identity files (default: the working directory)\n"
      "\n";
  text += heading("Word Counts:", kCyan);
  // The padding follows the reset and is counted without the colour sequences, which take no room
  // on screen: "User Identity:" is 14 characters plus 4 spaces, "Device Identity:" 16 plus 2, so
  // both values start 18 characters after the indent.
  text += label("  %sUser Identity:%s    9 words (fixed)\n", kCyan);
  text += label("  %sDevice Identity:%s  9 words (fixed)\n", kCyan);
  text += label("  %sQOR-99 Wallet:%s     27 words (default)\n", kCyan);
  text += label("  %sBIP-39 Wallet:%s     24 words (default)\n", kOrange);
  text += "\n";
  text += heading("Identity Formats:", kCyan);
  text += label("  %sUsers (1-999):%s        firstname.lastname:word1-word2-word3.kavo\n", kGreen);
  text += label("  %sDevices (1000-9999999):%s  word1-word2.word3-word4.kavo\n", kYellow);
  text += "\n";
  text += heading("Examples:", kGreen);
  text +=
      "  qor99 generate\n"
      "  qor99 --mode bip39 generate\n"
      "  qor99 --identity \"user 002\" generate\n"
      "  qor99 --identity \"device 1000\" generate\n"
      "  qor99 wallet\n"
      "  qor99 verify\n";
  // The second line break leaves a blank line between the help and the next prompt.
  text += "  qor99 --web external --external-url " + url + "\n\n";
  return text;
}

void PrintBanner(std::string_view mode) { Write(BannerText(mode)); }

void PrintUsage(std::string_view mode) { Write(UsageText(mode)); }

}  // namespace qor99::terminal
