#include "terminal/input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/secret_forms.h"
#include "common/unicode.h"
#include "terminal/output.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

// The bytes up to the next line feed (not included) or the end of input.
SecureString readRawLine() {
  SecureString line;
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == '\n') break;
    line.push_back(byte);
  }
  SecureWipe(&byte, sizeof byte);
  return line;
}

}  // namespace

Result<SecureString> ReadHiddenLine() {
  struct termios before;
  if (::tcgetattr(STDIN_FILENO, &before) != 0) return std::unexpected(Error::FromErrno(errno));
  // Only echo goes off: line editing and Ctrl+C keep working.
  struct termios hidden = before;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0)
    return std::unexpected(Error::FromErrno(errno));
  // An end of input ends the hidden line like a line feed would; it must not
  // lead to a visible read in which the secret would be echoed.
  SecureString line = readRawLine();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
  return line;
}

SecureString ReadLine() {
  SecureString raw = readRawLine();
  return unicode::NormalizeNFKD(unicode::TrimSpace(raw.View()));
}

SecureString ReadPassword() { return ReadPasswordAnswer().text; }

PasswordAnswer ReadPasswordAnswer() {
  Result<SecureString> hidden = ReadHiddenLine();
  Write("\n");
  PasswordAnswer answer;
  if (!hidden) {
    // What ReadLine does, keeping the line as typed for the check.
    SecureString raw = readRawLine();
    answer.text = unicode::NormalizeNFKD(unicode::TrimSpace(raw.View()));
    answer.has_other_forms = HasOtherForms(raw);
    return answer;
  }
  answer.text = unicode::NormalizeNFKD(hidden->View());
  answer.has_other_forms = HasOtherForms(*hidden);
  RestoreState();
  return answer;
}

}  // namespace qor99::terminal
