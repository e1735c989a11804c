#include "enrol/registration_store.h"

#include <utility>

namespace qor99::enrol {

MemoryPendingRegistrationStore::MemoryPendingRegistrationStore(size_t max_total,
                                                               size_t max_per_client,
                                                               size_t max_waiting)
    : max_total_(max_total), max_per_client_(max_per_client), max_waiting_(max_waiting) {}

PendingRegistrationStore::InsertStatus MemoryPendingRegistrationStore::Insert(
    PendingServerRegistration entry) {
  PollWaiter closed;
  {
    std::lock_guard lock(mutex_);
    if (by_code_.size() >= max_total_ || slots_ >= max_total_ * kSlotsPerEntry)
      return InsertStatus::kFull;
    auto client = entries_by_client_.find(entry.client_address);
    if (client != entries_by_client_.end() && client->second >= max_per_client_)
      return InsertStatus::kClientFull;
    if (auto replaced = by_code_.find(entry.code); replaced != by_code_.end())
      closed = removeLocked(replaced);  // the same code again: the new record takes its place
    ++entries_by_client_[entry.client_address];
    ++slots_;
    std::string code = entry.code;
    Record record;
    record.entry = std::move(entry);
    by_code_.emplace(std::move(code), std::move(record));
  }
  if (closed) closed(PollDelivery{PollDelivery::Kind::kClosed, nullptr});
  return InsertStatus::kInserted;
}

void MemoryPendingRegistrationStore::ReleaseSlot(std::string_view) {
  std::lock_guard lock(mutex_);
  if (slots_ > 0) --slots_;
}

void MemoryPendingRegistrationStore::MarkOpened(std::string_view code) {
  std::lock_guard lock(mutex_);
  if (auto it = by_code_.find(code); it != by_code_.end()) it->second.entry.opened = true;
}

void MemoryPendingRegistrationStore::eraseLocked(
    std::map<std::string, Record, std::less<>>::iterator it) {
  auto client = entries_by_client_.find(it->second.entry.client_address);
  if (client != entries_by_client_.end() && --client->second == 0) entries_by_client_.erase(client);
  by_code_.erase(it);
}

std::optional<PendingServerRegistration> MemoryPendingRegistrationStore::Find(
    std::string_view code) const {
  std::lock_guard lock(mutex_);
  auto it = by_code_.find(code);
  if (it == by_code_.end()) return std::nullopt;
  return it->second.entry;
}

PollWaiter MemoryPendingRegistrationStore::removeLocked(
    std::map<std::string, Record, std::less<>>::iterator it) {
  PollWaiter waiter;
  if (it->second.poll_id != 0) {
    auto found = waiters_.find(it->second.poll_id);
    if (found != waiters_.end()) {
      waiter = std::move(found->second);
      waiters_.erase(found);
    }
  }
  eraseLocked(it);
  return waiter;
}

bool MemoryPendingRegistrationStore::Remove(std::string_view code) {
  PollWaiter waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = by_code_.find(code);
    if (it == by_code_.end()) return false;
    waiter = removeLocked(it);
  }
  if (waiter) waiter(PollDelivery{PollDelivery::Kind::kClosed, nullptr});
  return true;
}

PendingRegistrationStore::WaitStatus MemoryPendingRegistrationStore::Wait(
    std::string_view code, uint64_t poll_id, PollWaiter waiter,
    PendingServerRegistration::Clock::time_point now) {
  PollWaiter closed;
  std::shared_ptr<const engine::ServerSetupResult> result;
  {
    std::lock_guard lock(mutex_);
    auto it = by_code_.find(code);
    if (it == by_code_.end()) return WaitStatus::kNotFound;
    if (now > it->second.entry.expires_at) {
      closed = removeLocked(it);
    } else if (it->second.queued) {
      result = std::move(it->second.queued);
      // The record is done; an earlier poll that still waits answers
      // "pending" at its time-out.
      eraseLocked(it);
    } else {
      if (waiters_.size() >= max_waiting_) return WaitStatus::kBusy;
      // An earlier poll stays in `waiters_` until its own time-out.
      it->second.poll_id = poll_id;
      waiters_.insert_or_assign(poll_id, std::move(waiter));
      return WaitStatus::kWaiting;
    }
  }
  if (closed) {
    closed(PollDelivery{PollDelivery::Kind::kClosed, nullptr});
    return WaitStatus::kExpired;
  }
  if (result) {
    waiter(PollDelivery{PollDelivery::Kind::kResult, std::move(result)});
    return WaitStatus::kDelivered;
  }
  return WaitStatus::kExpired;
}

void MemoryPendingRegistrationStore::TimeOut(std::string_view code, uint64_t poll_id) {
  PollWaiter waiter;
  PollDelivery delivery;
  {
    std::lock_guard lock(mutex_);
    auto found = waiters_.find(poll_id);
    if (found == waiters_.end()) return;
    waiter = std::move(found->second);
    waiters_.erase(found);
    auto it = by_code_.find(code);
    if (it != by_code_.end() && it->second.poll_id == poll_id) {
      it->second.poll_id = 0;
      if (it->second.queued) {
        delivery = PollDelivery{PollDelivery::Kind::kResult, std::move(it->second.queued)};
        eraseLocked(it);
      }
    }
  }
  waiter(std::move(delivery));
}

PendingRegistrationStore::DeliverStatus MemoryPendingRegistrationStore::Deliver(
    std::string_view code, std::shared_ptr<const engine::ServerSetupResult> result) {
  PollWaiter waiter;
  DeliverStatus status;
  {
    std::lock_guard lock(mutex_);
    auto it = by_code_.find(code);
    if (it == by_code_.end()) return DeliverStatus::kNotFound;
    Record& record = it->second;
    auto current = record.poll_id != 0 ? waiters_.find(record.poll_id) : waiters_.end();
    if (current != waiters_.end()) {
      waiter = std::move(current->second);
      waiters_.erase(current);
      eraseLocked(it);
      status = DeliverStatus::kToPoll;
    } else {
      status = record.queued ? DeliverStatus::kReplaced : DeliverStatus::kQueued;
      record.queued = result;
      return status;
    }
  }
  waiter(PollDelivery{PollDelivery::Kind::kResult, std::move(result)});
  return status;
}

bool MemoryPendingRegistrationStore::ClaimToken(std::string_view code, std::string_view token,
                                                PendingServerRegistration::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = by_code_.find(code);
  if (it == by_code_.end()) return false;
  Record& record = it->second;
  const bool matches = ConstantTimeEquals(record.entry.token.View(), token);
  if (!matches || record.token_claimed || now > record.entry.expires_at) return false;
  record.token_claimed = true;
  return true;
}

void MemoryPendingRegistrationStore::ReleaseToken(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto it = by_code_.find(code);
  if (it != by_code_.end()) it->second.token_claimed = false;
}

size_t MemoryPendingRegistrationStore::Size() const {
  std::lock_guard lock(mutex_);
  return by_code_.size();
}

size_t MemoryPendingRegistrationStore::Slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

size_t MemoryPendingRegistrationStore::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace qor99::enrol
