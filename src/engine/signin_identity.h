// Whether a sign-in approval comes from the owner of the user identity it
// names.
//
// A user identity of the mnemonic path (the ones the console and `qor99
// identity` show) is determined by the 9-word base mnemonic of the "base"
// proof and the user index 1 to 999. The approval page sends that base proof
// beside its own; the service accepts it only when one of the 999 user
// identities of its base mnemonic is exactly the username being signed in.
// Usernames of the other families (direct-secret and proof-derived
// identities) never match. A person's secret may reach the derivations in
// more than one form (common/secret_forms.h), and with it the base proof: the
// page sends the base proof of each form, the master-secret approval derives
// them, and a match of any form is a match.
//
// Pure and thread-safe. The proof, the mnemonic and the intermediate values
// are wiped before returning; nothing is logged.
#pragma once

#include <span>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"

namespace qor99::engine {

// True when `base_proof_hex` (64 hex digits, either case) is the base proof of
// a master secret whose user identity 1..999 (mnemonic path) is exactly
// `username`. A proof of another form is simply not a match (false). Fails
// only when the word lists are unusable.
Result<bool> BaseProofMatchesUsername(std::string_view base_proof_hex, std::string_view username);

// True when any of the base proofs matches (as above). Every proof is checked,
// whichever matches. Fails only when the word lists are unusable.
Result<bool> AnyBaseProofMatchesUsername(std::span<const SecureString> base_proofs,
                                         std::string_view username);

// The same from the master secret and passphrase as typed: the base proof of
// each of their forms (SecretForms: as typed, the console's, the terminal's,
// the piped terminal's) is computed as the console and the terminal compute
// it, and any of them may match. Up to four PBKDF2 runs.
Result<bool> SecretMatchesUsername(std::string_view secret, std::string_view passphrase,
                                   std::string_view username);

}  // namespace qor99::engine
