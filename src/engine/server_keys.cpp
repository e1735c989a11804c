#include "engine/server_keys.h"

#include "common/format.h"
#include "common/log.h"
#include "crypto/crypto.h"
#include "crypto/dilithium5.h"
#include "engine/constants.h"
#include "engine/proof_identity.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {

std::string deriveServerIDFromProof(ByteView proof, int64_t device_id) {
  std::string id = std::to_string(device_id);
  std::array<uint8_t, crypto::kSha3_256Size> digest =
      crypto::Sha3_256({proof, AsBytes(kServerIDLabel), AsBytes(id)});
  return HexEncode(ByteView(digest.data(), 16));
}

Result<ServerSetupResult> deriveServerKeysFromProof(ByteView proof, std::string_view server_id,
                                                    int64_t device_id) {
  if (proof.size() != 32) return Fail("proof must be 32 bytes");
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return Wrap("failed to load wordlist", loaded.error());
  }
  ServerSetupResult result;
  result.fingerprint = DeriveDeviceFingerprintFromProof(proof, device_id);
  result.device_name = DeriveDeviceNameFromProof(proof, device_id);

  std::string info = Sprintf(kServerKeyInfoTemplate, static_cast<int>(device_id));
  auto item = [&](std::string_view salt, size_t length) {
    return crypto::HkdfSha3_256(proof, AsBytes(salt), AsBytes(info), length);
  };

  Result<SecureBytes> dilithium = item(kServerDilithiumSalt, crypto::dilithium5::kPrivateKeySize);
  if (!dilithium) return Wrap("failed to derive Dilithium private key", dilithium.error());
  // The derived bytes keep their rho, K, s1 and s2; tr and t0 are the values
  // key generation computes from them, so that the result is a real key pair.
  Result<crypto::dilithium5::KeyPair> pair = crypto::dilithium5::CompleteKeyPair(*dilithium);
  if (!pair) return Wrap("failed to unmarshal Dilithium private key", pair.error());
  result.dilithium_public = std::move(pair->public_key);
  result.dilithium_private = std::move(pair->private_key);

  Result<SecureBytes> seed = item(kServerEd25519Salt, crypto::kEd25519SeedSize);
  if (!seed) return Wrap("failed to derive Ed25519 seed", seed.error());
  Result<crypto::Ed25519KeyPair> ed25519 = crypto::Ed25519FromSeed(*seed);
  if (!ed25519) return Wrap("failed to derive Ed25519 seed", ed25519.error());
  result.ed25519_public.assign(ed25519->public_key.begin(), ed25519->public_key.end());
  result.ed25519_private = std::move(ed25519->private_key);

  Result<SecureBytes> pepper = item(kServerPepperSalt, kPepperSize);
  if (!pepper) return Wrap("failed to derive pepper", pepper.error());
  result.pepper = std::move(*pepper);

  Result<SecureBytes> master = item(kServerMasterSeedSalt, 32);
  if (!master) return Wrap("failed to derive mnemonic seed", master.error());
  result.master_mnemonic = SecureHexEncode(*master);

  log::Printf("🔍 Derived server authentication material for device %07d",
              static_cast<int>(device_id));
  log::Printf("   Auth Fingerprint: %s (for this session only)", result.fingerprint.c_str());
  log::Printf("   Auth Device Name: %s (for this session only)", result.device_name.c_str());

  result.server_id = server_id;
  return result;
}

}  // namespace qor99::engine
