// What the terminal derives for a secret and passphrase, for the browser tests
// to compare the console with. Reads the secret and the passphrase from the
// first two lines of standard input (never from the command line) and prints
// one result line:
//
//   reference_words proof <purpose>        the proof, 64 hex characters
//   reference_words wallet <mode> <count>  the wallet words (mode 0 QOR-99, 1 BIP-39)
//   reference_words identity <index>...    the identities of the base proof, as JSON,
//                                          one line each
//
// Exit status 1 with a message on standard error when a derivation fails.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "common/secure.h"
#include "engine/bip39.h"
#include "engine/constants.h"
#include "engine/identity.h"
#include "engine/identity_json.h"
#include "engine/mnemonic.h"
#include "wordlists/wordlists.h"

namespace {

using namespace qor99;  // NOLINT: a small test program

int Refuse(std::string_view message) {
  std::cerr << "reference_words: " << message << "\n";
  return 1;
}

Result<SecureBytes> ProofBytes(std::string_view secret, std::string_view passphrase,
                               std::string_view purpose) {
  Result<SecureString> hex = engine::deriveProofCLI(secret, passphrase, purpose);
  if (!hex) return std::unexpected(hex.error());
  return SecureHexDecode(*hex);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return Refuse("usage: reference_words proof|wallet|identity ...");

  wordlists::Initialize();
  SecureString secret, passphrase;
  std::getline(std::cin, secret);
  std::getline(std::cin, passphrase);

  if (args[0] == "proof" && args.size() == 2) {
    std::cout << engine::deriveProofCLI(secret, passphrase, args[1]).value().View() << "\n";
    return 0;
  }
  if (args[0] == "wallet" && args.size() == 3) {
    const int mode = std::stoi(std::string(args[1]));
    const int count = std::stoi(std::string(args[2]));
    auto proof = ProofBytes(secret, passphrase, engine::kProofPurposeWallet);
    if (!proof) return Refuse(proof.error().Message());
    auto words = mode == 0 ? engine::DeriveMnemonicFromEntropy(*proof, count)
                           : engine::DeriveBIP39MnemonicFromEntropy(*proof, count);
    if (!words) return Refuse(words.error().Message());
    std::cout << words->View() << "\n";
    return 0;
  }
  if (args[0] == "identity" && args.size() >= 2) {
    SecureString proof =
        engine::deriveProofCLI(secret, passphrase, engine::kProofPurposeBase).value();
    auto base = engine::getBaseMnemonicFromProof(proof.View());
    if (!base) return Refuse(base.error().Message());
    std::vector<std::string_view> words;
    for (size_t start = 0; start < base->size();) {
      size_t end = base->find(' ', start);
      if (end == std::string::npos) end = base->size();
      words.emplace_back(base->data() + start, end - start);
      start = end + 1;
    }
    for (size_t i = 1; i < args.size(); ++i) {
      auto identity =
          engine::DeriveIdentityFromMnemonic(words, std::stoi(std::string(args[i])), "qor99");
      if (!identity) return Refuse(identity.error().Message());
      std::cout << json::Marshal(engine::ToJSON(*identity)) << "\n";
    }
    return 0;
  }
  return Refuse("usage: reference_words proof|wallet|identity ...");
}
