// Base-mnemonic sessions: the 9-word base identity mnemonic kept in memory
// for a while, so identities can be asked for by index afterwards without the
// mnemonic leaving the server.
//
// Entries are keyed by the request's "token" query value (the empty text when
// the token came in the header). Storing replaces the entry under the key and
// arms a removal timer of `lifetime` (30 minutes in the service) on the
// server's timer queue; when it fires it removes whatever the entry holds then.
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

namespace qor99::web {

class BaseMnemonicSessions {
 public:
  static constexpr std::chrono::minutes kLifetime{30};

  BaseMnemonicSessions(TimerQueue& timers, TimerQueue::Clock::duration lifetime = kLifetime);

  // Keeps `mnemonic` under `key` and arms its removal.
  void Store(std::string key, SecureString mnemonic);

  // A copy of the mnemonic under `key`, if there is one.
  std::optional<SecureString> Lookup(std::string_view key) const;

  // Entries held now.
  size_t Size() const;

 private:
  struct Entries {
    mutable std::mutex mutex;
    std::map<std::string, SecureString, std::less<>> by_key;
  };

  TimerQueue& timers_;
  const TimerQueue::Clock::duration lifetime_;
  std::shared_ptr<Entries> entries_;
};

}  // namespace qor99::web
