/*
 * Keeps pending sign-ins in a map by code, with a count of entries per client and one overall slot
 * count, all guarded by a single mutex that each public operation holds from start to end. An
 * insert raises both counts; removal lowers only the client's, and the slot stays held until it is
 * released separately. An approval claims the callback first, then either takes the entry out or
 * releases the claim, with or without a result to leave behind.
 */
#include "signin/store.h"

namespace qor99::signin {

MemoryPendingAuthStore::MemoryPendingAuthStore(size_t max_total, size_t max_per_client)
    : max_total_(max_total), max_per_client_(max_per_client) {}

PendingAuthStore::InsertStatus MemoryPendingAuthStore::Insert(PendingAuth entry) {
  std::lock_guard lock(mutex_);
  // With the default limits this refuses at 10000 live entries or 40000 held slots. The caps are
  // tested before the replacement below, so reusing a code is refused too when the store is full.
  if (by_code_.size() >= max_total_ || slots_ >= max_total_ * kSlotsPerEntry)
    return InsertStatus::kFull;
  auto client = entries_by_client_.find(entry.client_address);
  if (client != entries_by_client_.end() && client->second >= max_per_client_) {
    return InsertStatus::kClientFull;
  }
  // Removing the old entry first keeps its client's count right, even if the new one comes from
  // another address. The old slot stays held, since each insert has its own release.
  if (auto replaced = by_code_.find(entry.code); replaced != by_code_.end())
    (void)takeLocked(replaced);  // the same code again: the new entry takes its place
  ++entries_by_client_[entry.client_address];
  ++slots_;
  // The key needs its own copy because the entry, with its code, is moved into the map by the same
  // call.
  std::string code = entry.code;
  by_code_.emplace(std::move(code), std::move(entry));
  return InsertStatus::kInserted;
}

// The caller must hold the mutex, and `found` must point at an entry; it is invalid afterwards.
PendingAuth MemoryPendingAuthStore::takeLocked(
    std::map<std::string, PendingAuth, std::less<>>::iterator found) {
  PendingAuth entry = std::move(found->second);
  by_code_.erase(found);
  auto client = entries_by_client_.find(entry.client_address);
  // Dropping a count that reaches zero keeps the map from growing with addresses that have no
  // entries left.
  if (client != entries_by_client_.end() && --client->second == 0) entries_by_client_.erase(client);
  return entry;
}

void MemoryPendingAuthStore::ReleaseSlot(std::string_view) {
  std::lock_guard lock(mutex_);
  // The guard keeps an unmatched release from wrapping the unsigned count round to a huge value,
  // which would block further inserts.
  if (slots_ > 0) --slots_;
}

size_t MemoryPendingAuthStore::RecordFailure(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end()) return 0;
  return ++found->second.failed_approvals;
}

std::optional<PendingAuth> MemoryPendingAuthStore::Find(std::string_view code) const {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end()) return std::nullopt;
  return found->second;
}

std::optional<PendingAuth> MemoryPendingAuthStore::Take(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end()) return std::nullopt;
  return takeLocked(found);
}

std::optional<PendingAuth> MemoryPendingAuthStore::TakeWithResult(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  // Test and removal share one lock, so of two concurrent polls only one gets the result.
  if (found == by_code_.end() || !found->second.result) return std::nullopt;
  return takeLocked(found);
}

PendingAuthStore::ClaimStatus MemoryPendingAuthStore::ClaimCallback(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end()) return ClaimStatus::kGone;
  if (found->second.callback_in_flight) return ClaimStatus::kBusy;
  if (found->second.result) return ClaimStatus::kApproved;
  // From here other claims get kBusy until `ReleaseCallback` clears the mark or the entry is taken
  // out.
  found->second.callback_in_flight = true;
  return ClaimStatus::kClaimed;
}

PendingAuthStore::PutStatus MemoryPendingAuthStore::ReleaseCallback(
    std::string_view code, std::optional<AuthResult> result) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end()) return PutStatus::kGone;
  // Cleared before the result is looked at: a release without one makes the sign-in claimable
  // again, while a stored result turns later claims into kApproved.
  found->second.callback_in_flight = false;
  if (!result) return PutStatus::kStored;
  // The result already waiting is kept and the new one dropped.
  if (found->second.result) return PutStatus::kFull;
  found->second.result = std::move(result);
  return PutStatus::kStored;
}

size_t MemoryPendingAuthStore::Size() const {
  std::lock_guard lock(mutex_);
  return by_code_.size();
}

size_t MemoryPendingAuthStore::Slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

}  // namespace qor99::signin
