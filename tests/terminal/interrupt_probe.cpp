// A small program around the terminal layer's hidden read, for driving it on a
// pseudo-terminal: it starts like the program does (signals blocked, terminal
// decided and saved, signal thread running, a master secret stored), asks for
// a secret without echo and prints the bytes it read in hexadecimal.
//
//   interrupt_probe [display]   "display": act as if the batched display were on screen
#include <cstring>
#include <string>

#include "common/encoding.h"
#include "common/secure.h"
#include "terminal/terminal.h"

int main(int argc, char** argv) {
  using namespace qor99::terminal;
  BlockInterruptSignals();
  Init();
  SaveState();
  SetupSignalHandler();
  StoreMasterSecret(qor99::SecureString("a stored master secret"));
  if (argc > 1 && std::strcmp(argv[1], "display") == 0) {
    SetDisplayActive(true);
    WriteString("\033[?1049h");
  }
  Write("Enter master secret: ");
  qor99::SecureString secret = ReadPassword();
  Write("read: " + qor99::HexEncode(qor99::AsBytes(secret.View())) + "\n");
  Reset();
  return 0;
}
