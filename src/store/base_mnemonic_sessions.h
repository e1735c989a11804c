// Base-mnemonic sessions: the 9-word base identity mnemonic kept for a while,
// so identities can be asked for by index afterwards without the mnemonic
// leaving the service.
//
// Entries are keyed by the request's "token" query value (the empty text when
// the token came in the header). Storing replaces the entry under the key;
// an entry lives `kLifetime` (30 minutes in the service). Two backends sit
// behind the `BaseMnemonicSessions` interface: `MemoryBaseMnemonicSessions`
// below, one process's own (the default), and the shared database's
// (database/session_store.h), seen by every instance of a deployment.
//
// In memory, a store arms a removal timer of the lifetime on the server's
// timer queue; when it fires it removes whatever the entry holds then.
// Timers are never cancelled, so storing again after 20 minutes still loses
// the entry 30 minutes after the first store. The lifetime is measured by the
// queue's clock (see `TimerClock`). Mnemonics are held in wiping buffers and
// wiped when removed. Nothing is kept on disk.
//
// Thread safety: all members may be called from any thread; the removal tasks
// stay harmless if they fire after the store is gone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/secure.h"
#include "common/timer_queue.h"

namespace qor99::store {

class BaseMnemonicSessions {
 public:
  static constexpr std::chrono::minutes kLifetime{30};

  virtual ~BaseMnemonicSessions() = default;

  // Keeps `mnemonic` under `key` for the lifetime.
  virtual void Store(std::string key, SecureString mnemonic) = 0;
  // A copy of the mnemonic under `key`, if there is one.
  virtual std::optional<SecureString> Lookup(std::string_view key) const = 0;
  // Entries held now.
  virtual size_t Size() const = 0;
};

class MemoryBaseMnemonicSessions final : public BaseMnemonicSessions {
 public:
  explicit MemoryBaseMnemonicSessions(TimerQueue& timers,
                                      TimerQueue::Clock::duration lifetime = kLifetime);

  // Keeps `mnemonic` under `key` and arms its removal.
  void Store(std::string key, SecureString mnemonic) override;
  std::optional<SecureString> Lookup(std::string_view key) const override;
  size_t Size() const override;

 private:
  struct Entries {
    mutable std::mutex mutex;
    std::map<std::string, SecureString, std::less<>> by_key;
  };

  TimerQueue& timers_;
  const TimerQueue::Clock::duration lifetime_;
  std::shared_ptr<Entries> entries_;
};

}  // namespace qor99::store
