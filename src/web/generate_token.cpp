/*
 * Draws kTokenBytes random bytes and returns them as hex, or passes on the random source's error.
 */
#include "common/encoding.h"
#include "crypto/crypto.h"
#include "web/token.h"

namespace qor99::web {

Result<SecureString> GenerateToken() {
  Result<SecureBytes> random = crypto::RandomBytes(kTokenBytes);
  if (!random) return std::unexpected(random.error());
  return SecureHexEncode(*random);
}

}  // namespace qor99::web
