// The forms in which the program's surfaces read a typed secret.
//
// The same typed master secret and passphrase reach the derivations in one of
// four forms, depending on where they were typed (and derivations never
// change, so words and identities made in one place stay what they are):
//
//   as typed        the sign-in and registration pages: the text exactly as typed
//   console         the browser console: the secret without surrounding white
//                   space (as the browser's String.trim removes it), the
//                   passphrase as typed
//   terminal        the terminal's hidden read: the NFKD form of both
//   piped terminal  the terminal reading a pipe: both without surrounding
//                   white space (Unicode White_Space), then in NFKD form
//
// For text without surrounding white space whose NFKD form is itself (ASCII
// among it) the four are the same. `SecretForms` gives the distinct ones, so
// that a check of "is this the owner" can accept all of them;
// `HasOtherForms` says when a typed text has more than one, so that every
// surface can warn with `kOtherFormsWarning` before it derives. The browser's
// pages do the same in frontend/secret_forms.js.
//
// Pure functions; thread-safe. The forms are held in wiping buffers.
#pragma once

#include <string_view>
#include <vector>

#include "common/secure.h"

namespace qor99 {

// The line every surface shows when a typed secret or passphrase has other forms.
inline constexpr std::string_view kOtherFormsWarning =
    "This secret has characters that other QOR-99 tools read differently; keep using the same "
    "tool for its wallets";

// The most forms `SecretForms` gives.
inline constexpr size_t kMaxSecretForms = 4;

struct SecretForm {
  SecureString secret;
  SecureString passphrase;
};

// True when the text has white space at either end (by either trimming rule
// above) or its NFKD form differs from it.
bool HasOtherForms(std::string_view text);

// The distinct forms of a typed secret and passphrase, in the order of the
// table above (as typed first); one to four entries.
std::vector<SecretForm> SecretForms(std::string_view secret, std::string_view passphrase);

// The text without the white space the browser's String.trim removes at
// either end: Unicode White_Space except U+0085, and U+FEFF.
std::string_view TrimLikeBrowser(std::string_view text);

}  // namespace qor99
