// What the terminal derives for a secret and passphrase, for the browser tests
// to compare the console with. Reads the secret and the passphrase from the
// first two lines of standard input (never from the command line) and prints
// one result line:
//
//   reference_words proof <purpose>        the proof, 64 hex characters
//   reference_words wallet <mode> <count>  the wallet words (mode 0 QOR-99, 1 BIP-39)
//   reference_words identity <index>...    the identities of the base proof, as JSON,
//                                          one line each
//   reference_words context-key <count> <stretch> <label>
//                                          the context path's derivation salt and its
//                                          Argon2id output (256 MiB), in hex, on one line
//   reference_words argon2id <salt-hex> <passes> <KiB> <lanes> <length>
//                                          Argon2id of secret followed by passphrase
//                                          (as given), in hex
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
#include "common/unicode.h"
#include "crypto/crypto.h"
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
  if (args[0] == "context-key" && args.size() == 4) {
    const int count = std::stoi(std::string(args[1]));
    const int stretch = std::stoi(std::string(args[2]));
    auto salt = engine::deriveDerivationSalt(secret, passphrase, count, stretch, args[3]);
    if (!salt) return Refuse(salt.error().Message());
    SecureString password = unicode::NormalizeNFKD(secret);
    password.append(unicode::NormalizeNFKD(passphrase).View());
    auto key = crypto::Argon2id(AsBytes(password), *salt,
                                {engine::kContextArgon2TimeCost, engine::kContextArgon2MemoryKiB,
                                 engine::kContextArgon2Lanes, engine::kContextArgon2Length});
    if (!key) return Refuse(key.error().Message());
    std::cout << HexEncode(*salt) << " " << HexEncode(*key) << "\n";
    return 0;
  }
  if (args[0] == "argon2id" && args.size() == 6) {
    auto salt = SecureHexDecode(args[1]);
    if (!salt) return Refuse(salt.error().Message());
    SecureString password = secret;
    password.append(passphrase.View());
    auto key = crypto::Argon2id(AsBytes(password), *salt,
                                {static_cast<uint32_t>(std::stoul(std::string(args[2]))),
                                 static_cast<uint32_t>(std::stoul(std::string(args[3]))),
                                 static_cast<uint32_t>(std::stoul(std::string(args[4]))),
                                 std::stoul(std::string(args[5]))});
    if (!key) return Refuse(key.error().Message());
    std::cout << HexEncode(*key) << "\n";
    return 0;
  }
  return Refuse("usage: reference_words proof|wallet|identity|context-key|argon2id ...");
}
