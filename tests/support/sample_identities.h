// Test helper: the sample identities that tests of the registry, the identity
// files, the web API and the command line share.
//
// Records (`engine::Identity`) are written by hand rather than derived, so
// that building one costs nothing: `SampleUser`, `SampleDevice` and
// `SampleServer` fill every member a record of their kind carries, and a test
// changes the members it is about.
//
// `SampleOwner` is the other kind of sample: the owner of a master secret on
// the mnemonic path, with the base proof the console and the terminal derive
// (PBKDF2, 600000 iterations: derive it once per test program, in a static),
// its 9-word base mnemonic and one user identity of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/secure.h"
#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "wordlists/wordlists.h"

namespace qor99::test_support {

// 2026-03-01T09:15:02Z: the creation time of the sample records.
inline constexpr int64_t kSampleCreatedAt = 1772356502;

// User 7, Ada Lovelace, version 1, with the given fingerprint.
inline engine::Identity SampleUser(std::string fingerprint = "w1-w2-w3-w4") {
  engine::Identity identity;
  identity.type = engine::kIdentityUser;
  identity.index = 7;
  identity.fingerprint = std::move(fingerprint);
  identity.version = 1;
  identity.first_name = "Ada";
  identity.last_name = "Lovelace";
  identity.user_identity = "Ada.Lovelace:w1-w2.kavo";
  identity.created_at = kSampleCreatedAt;
  return identity;
}

// Device 1000, version 1.
inline engine::Identity SampleDevice() {
  engine::Identity identity;
  identity.type = engine::kIdentityDevice;
  identity.index = 1000;
  identity.device_id = 1000;
  identity.device_name = "a-b.c-d.kavo";
  identity.fingerprint = "e-f-g-h";
  identity.version = 1;
  identity.created_at = kSampleCreatedAt;
  return identity;
}

// A server on device 1000, version 1, with short stand-ins for its public keys
// (Base64 "AQID" and "BAU=").
inline engine::Identity SampleServer(std::string server_id = "srv-1",
                                     std::string fingerprint = "s1-s2-s3-s4") {
  engine::Identity identity;
  identity.type = engine::kIdentityServer;
  identity.index = 1000;
  identity.device_id = 1000;
  identity.device_name = "gate";
  identity.fingerprint = std::move(fingerprint);
  identity.version = 1;
  identity.server_id = std::move(server_id);
  identity.dilithium_public_key = Bytes{1, 2, 3};
  identity.ed25519_public_key = Bytes{4, 5};
  identity.created_at = kSampleCreatedAt;
  return identity;
}

// The owner of a master secret on the mnemonic path.
struct MnemonicOwner {
  std::string base_proof;     // the "base" proof, 64 lower-case hex digits
  std::string base_mnemonic;  // its 9-word base mnemonic
  std::string username;       // the user identity asked for

  // The words of the base mnemonic (views into `base_mnemonic`).
  std::vector<std::string_view> BaseWords() const { return unicode::Fields(base_mnemonic); }
};

// Derives the owner of `secret` and `passphrase` with user identity `index`
// (1 to 999). Loads the word lists first when they are not loaded yet. A
// failing derivation is a broken test set-up and throws.
inline MnemonicOwner SampleOwner(std::string_view secret, std::string_view passphrase,
                                 int64_t index) {
  if (wordlists::FingerprintWords().empty()) wordlists::Initialize();
  MnemonicOwner owner;
  owner.base_proof = std::string(
      engine::deriveProofCLI(secret, passphrase, engine::kProofPurposeBase).value().View());
  owner.base_mnemonic =
      std::string(engine::getBaseMnemonicFromProof(owner.base_proof).value().View());
  owner.username =
      engine::DeriveIdentityFromMnemonic(owner.BaseWords(), index, "qor99").value().user_identity;
  return owner;
}

}  // namespace qor99::test_support
