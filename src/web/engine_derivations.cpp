#include <string>

#include "engine/bip39.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "web/derivations.h"

namespace qor99::web {

Derivations EngineDerivations(std::string_view mode, DebugSink debug) {
  return Derivations{
      .DeriveMnemonicFromEntropy = engine::DeriveMnemonicFromEntropy,
      .DeriveBIP39MnemonicFromEntropy = engine::DeriveBIP39MnemonicFromEntropy,
      .DeriveIdentityFromMnemonic =
          [mode = std::string(mode)](std::span<const std::string_view> words, int64_t index) {
            return engine::DeriveIdentityFromMnemonic(words, index, mode);
          },
      .ValidateSecret = engine::ValidateSecret,
      .DeriveBaseIdentityMnemonic = engine::DeriveBaseIdentityMnemonic,
      .DeriveIdentityMnemonic = engine::DeriveIdentityMnemonic,
      .DeriveWalletMnemonic = engine::DeriveWalletMnemonic,
      .DeriveBIP39Mnemonic =
          [debug = std::move(debug)](std::string_view secret, std::string_view passphrase,
                                     int64_t word_count) {
            return engine::DeriveBIP39Mnemonic(secret, passphrase, word_count, debug);
          },
      .DeriveKAVOIdentity =
          [mode = std::string(mode)](std::string_view secret, std::string_view passphrase,
                                     int64_t user_index) {
            return engine::DeriveKAVOIdentity(secret, passphrase, user_index, mode);
          },
  };
}

}  // namespace qor99::web
