// The derivation-engine operations that the generation API calls.
//
// Handlers call the engine through this table rather than directly, so that
// the order of their checks, their replies and their sessions can be tested
// with quick stand-ins; the service itself always uses `EngineDerivations`.
// Each member has the engine operation's name and contract (engine/*.h), with
// the run's generation mode and debug sink already bound where the engine
// takes them.
//
// A filled table is immutable and may be called from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/debug_sink.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"
#include "engine/identity.h"

namespace qor99::web {

struct Derivations {
  // Proof path (engine/mnemonic.h, engine/bip39.h, engine/identity.h).
  std::function<Result<SecureString>(ByteView entropy, int64_t word_count)>
      derive_mnemonic_from_entropy;
  std::function<Result<SecureString>(ByteView entropy, int64_t word_count)>
      derive_bip39_mnemonic_from_entropy;
  std::function<Result<engine::KAVOIdentity>(std::span<const std::string_view> words,
                                             int64_t index)>
      derive_identity_from_mnemonic;

  // Direct-secret path.
  std::function<Result<>(std::string_view secret)> validate_secret;
  std::function<Result<SecureString>(std::string_view secret, std::string_view passphrase)>
      derive_base_identity_mnemonic;
  std::function<Result<SecureString>(std::string_view secret, std::string_view passphrase,
                                     int64_t index)>
      derive_identity_mnemonic;
  std::function<Result<SecureString>(std::string_view secret, std::string_view passphrase,
                                     int64_t word_count, int64_t stretch_factor)>
      derive_wallet_mnemonic;
  std::function<Result<SecureString>(std::string_view secret, std::string_view passphrase,
                                     int64_t word_count)>
      derive_bip39_mnemonic;
  std::function<Result<engine::KAVOIdentity>(std::string_view secret, std::string_view passphrase,
                                             int64_t user_index)>
      derive_kavo_identity;
};

// The table bound to the derivation engine: identities are tagged with `mode`
// ("qor99" or "bip39"), and the secret-based BIP-39 derivation hands its
// diagnostic lines to `debug` (none when it is empty).
Derivations EngineDerivations(std::string_view mode, DebugSink debug);

}  // namespace qor99::web
