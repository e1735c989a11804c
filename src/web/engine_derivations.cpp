#include <string>

#include "engine/bip39.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "web/derivations.h"

namespace qor99::web {

Derivations EngineDerivations(std::string_view mode, DebugSink debug) {
  return Derivations{
      .derive_mnemonic_from_entropy = engine::DeriveMnemonicFromEntropy,
      .derive_bip39_mnemonic_from_entropy = engine::DeriveBIP39MnemonicFromEntropy,
      .derive_identity_from_mnemonic =
          [mode = std::string(mode)](std::span<const std::string_view> words, int64_t index) {
            return engine::DeriveIdentityFromMnemonic(words, index, mode);
          },
      .validate_secret = engine::ValidateSecret,
      .derive_base_identity_mnemonic = engine::DeriveBaseIdentityMnemonic,
      .derive_identity_mnemonic = engine::DeriveIdentityMnemonic,
      .derive_wallet_mnemonic = engine::DeriveWalletMnemonic,
      .derive_bip39_mnemonic =
          [debug = std::move(debug)](std::string_view secret, std::string_view passphrase,
                                     int64_t word_count) {
            return engine::DeriveBIP39Mnemonic(secret, passphrase, word_count, debug);
          },
      .derive_kavo_identity =
          [mode = std::string(mode)](std::string_view secret, std::string_view passphrase,
                                     int64_t user_index) {
            return engine::DeriveKAVOIdentity(secret, passphrase, user_index, mode);
          },
  };
}

}  // namespace qor99::web
