// A small program around the wallet command, for driving it on a
// pseudo-terminal with a short display limit: it starts like the program does
// (signals blocked, word lists checked, terminal decided and saved, signal
// thread running), runs the wallet command with the given word count and
// idle limit per batch, and ends like the program does.
//
//   wallet_probe <idle seconds> <word count>
#include <chrono>
#include <cstdlib>

#include "cli/commands.h"
#include "terminal/terminal.h"
#include "wordlists/wordlists.h"

int main(int argc, char** argv) {
  using namespace qor99;
  if (argc != 3) return 2;
  terminal::BlockInterruptSignals();
  wordlists::Initialize();
  if (!wordlists::VerifyWordlists() || !wordlists::EnsureWordlistLoaded()) return 1;
  terminal::Init();
  terminal::SaveState();
  terminal::SetupSignalHandler();
  cli::CLISettings settings;
  settings.display_idle_limit = std::chrono::seconds(std::atoi(argv[1]));
  settings.word_count = std::atoi(argv[2]);
  int status = cli::handleWallet(settings, {});
  if (status == 0) terminal::Reset();
  return status;
}
