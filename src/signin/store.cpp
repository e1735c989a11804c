#include "signin/store.h"

namespace qor99::signin {

MemoryPendingAuthStore::MemoryPendingAuthStore(size_t max_total, size_t max_per_client)
    : max_total_(max_total), max_per_client_(max_per_client) {}

PendingAuthStore::InsertStatus MemoryPendingAuthStore::Insert(PendingAuth entry) {
  std::lock_guard lock(mutex_);
  if (slots_ >= max_total_) return InsertStatus::kFull;
  auto client = slots_by_client_.find(entry.client_address);
  if (client != slots_by_client_.end() && client->second >= max_per_client_) {
    return InsertStatus::kClientFull;
  }
  if (client == slots_by_client_.end()) {
    client = slots_by_client_.emplace(entry.client_address, 0).first;
  }
  ++client->second;
  ++slots_;
  std::string code = entry.code;
  by_code_.insert_or_assign(std::move(code), std::move(entry));
  return InsertStatus::kInserted;
}

void MemoryPendingAuthStore::ReleaseSlot(std::string_view client_address) {
  std::lock_guard lock(mutex_);
  auto client = slots_by_client_.find(client_address);
  if (client == slots_by_client_.end()) return;
  if (--client->second == 0) slots_by_client_.erase(client);
  if (slots_ > 0) --slots_;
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
  PendingAuth entry = std::move(found->second);
  by_code_.erase(found);
  return entry;
}

std::optional<PendingAuth> MemoryPendingAuthStore::TakeWithResult(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end() || !found->second.result) return std::nullopt;
  PendingAuth entry = std::move(found->second);
  by_code_.erase(found);
  return entry;
}

PendingAuthStore::ClaimStatus MemoryPendingAuthStore::ClaimCallback(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end()) return ClaimStatus::kGone;
  if (found->second.callback_in_flight) return ClaimStatus::kBusy;
  if (found->second.result) return ClaimStatus::kApproved;
  found->second.callback_in_flight = true;
  return ClaimStatus::kClaimed;
}

PendingAuthStore::PutStatus MemoryPendingAuthStore::ReleaseCallback(
    std::string_view code, std::optional<AuthResult> result) {
  std::lock_guard lock(mutex_);
  auto found = by_code_.find(code);
  if (found == by_code_.end()) return PutStatus::kGone;
  found->second.callback_in_flight = false;
  if (!result) return PutStatus::kStored;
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
