// What the engine derives from a registration proof, for the browser tests to
// compare the program's replies with. Reads the proof (64 hex characters) from
// the first line of standard input (never from the command line) and prints
// one JSON line:
//
//   reference_registration server <device ID>   server ID, fingerprint, device
//                                               name and all key material
//   reference_registration user <index>         names and fingerprint
//
// Exit status 1 with a message on standard error when the input is refused or
// a derivation fails.
#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "common/secure.h"
#include "engine/proof_identity.h"
#include "engine/server_keys.h"
#include "wordlists/wordlists.h"

namespace {

using namespace qor99;  // NOLINT: a small test program

int refuse(std::string_view message) {
  std::cerr << "reference_registration: " << message << "\n";
  return 1;
}

ByteView viewOf(const SecureBytes& bytes) { return ByteView(bytes.data(), bytes.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() != 2 || (args[0] != "server" && args[0] != "user")) {
    return refuse("usage: reference_registration server <device ID> | user <index>");
  }
  long long number = 0;
  auto [end, error] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), number);
  if (error != std::errc() || end != args[1].data() + args[1].size()) {
    return refuse("the device ID or index must be a number");
  }

  wordlists::Initialize();
  SecureString hex;
  std::getline(std::cin, hex);
  Result<SecureBytes> proof = SecureHexDecode(hex.View());
  if (!proof || proof->size() != 32) return refuse("the proof must be 64 hex characters");

  json::Value out = json::Value::object();
  if (args[0] == "user") {
    auto [first, last] = engine::DeriveUserNameFromProof(viewOf(*proof), number);
    out["first_name"] = first;
    out["last_name"] = last;
    out["fingerprint"] = engine::DeriveUserFingerprintFromProof(viewOf(*proof), number);
    std::cout << json::Marshal(out) << "\n";
    return 0;
  }

  const std::string server_id = engine::deriveServerIDFromProof(viewOf(*proof), number);
  Result<engine::ServerSetupResult> keys =
      engine::deriveServerKeysFromProof(viewOf(*proof), server_id, number);
  if (!keys) return refuse(keys.error().Message());
  out["server_id"] = keys->server_id;
  out["fingerprint"] = keys->fingerprint;
  out["device_name"] = keys->device_name;
  out["dilithium_public"] = Base64Encode(keys->dilithium_public);
  out["dilithium_private"] = Base64Encode(viewOf(keys->dilithium_private));
  out["ed25519_public"] = Base64Encode(keys->ed25519_public);
  out["ed25519_private"] = Base64Encode(viewOf(keys->ed25519_private));
  out["pepper"] = Base64Encode(viewOf(keys->pepper));
  out["master_mnemonic"] = std::string(keys->master_mnemonic.View());
  std::cout << json::Marshal(out) << "\n";
  return 0;
}
