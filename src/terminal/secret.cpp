#include "terminal/secret.h"

#include <mutex>

namespace qor99::terminal {
namespace {

std::mutex secret_lock;

// Function-local so that it exists before any caller, whatever the order of
// static initialisation; never destroyed, because the interrupt thread may
// still wipe it while the process exits.
SecureString& storedSecret() {
  static SecureString* secret = new SecureString();
  return *secret;
}

}  // namespace

void StoreMasterSecret(SecureString&& secret) {
  std::lock_guard lock(secret_lock);
  SecureString& stored = storedSecret();
  stored.Wipe();
  stored = std::move(secret);
}

void WipeMasterSecret() noexcept {
  std::lock_guard lock(secret_lock);
  SecureString& stored = storedSecret();
  if (!stored.empty()) stored.Wipe();
}

bool HasMasterSecret() {
  std::lock_guard lock(secret_lock);
  return !storedSecret().empty();
}

}  // namespace qor99::terminal
