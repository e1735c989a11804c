/*
 * Keeps mnemonics in a mutex-guarded map and lets a timer task per store remove them. The map is
 * shared through a shared_ptr, and each task holds only a weak_ptr, so a pending timer does not
 * prolong the life of the secrets.
 */
#include "store/base_mnemonic_sessions.h"

namespace qor99::store {

MemoryBaseMnemonicSessions::MemoryBaseMnemonicSessions(TimerQueue& timers,
                                                       TimerQueue::Clock::duration lifetime)
    : timers_(timers), lifetime_(lifetime), entries_(std::make_shared<Entries>()) {}

void MemoryBaseMnemonicSessions::Store(std::string key, SecureString mnemonic) {
  {
    std::lock_guard lock(entries_->mutex);
    entries_->by_key.insert_or_assign(key, std::move(mnemonic));
  }
  // Armed after the insert, so even a very short lifetime cannot fire before the entry exists.
  timers_.After(lifetime_, [weak = std::weak_ptr<Entries>(entries_), key = std::move(key)] {
    std::shared_ptr<Entries> entries = weak.lock();
    if (!entries) return;
    std::lock_guard lock(entries->mutex);
    entries->by_key.erase(key);
  });
}

std::optional<SecureString> MemoryBaseMnemonicSessions::Lookup(std::string_view key) const {
  std::lock_guard lock(entries_->mutex);
  auto found = entries_->by_key.find(key);
  if (found == entries_->by_key.end()) return std::nullopt;
  return found->second;
}

size_t MemoryBaseMnemonicSessions::Size() const {
  std::lock_guard lock(entries_->mutex);
  return entries_->by_key.size();
}

}  // namespace qor99::store
