/*
 * Keeps pending registrations in memory: records by code, unanswered polls by id, and per-client
 * tallies of both, all under one mutex. Insert adds a record, Wait attaches a poll to it, and
 * Deliver either answers that poll or queues the result for a later one. A record's `poll_id`
 * names its current entry in `waiters_`, and the helpers ending in Locked keep the two sides and
 * the tallies in step. Methods that answer polls collect the waiters under the lock and call them
 * after releasing it, since a waiter may call back in and the mutex is not recursive.
 */
#include "enrol/registration_store.h"

#include <utility>

namespace qor99::enrol {

MemoryPendingRegistrationStore::MemoryPendingRegistrationStore(size_t max_total,
                                                               size_t max_per_client,
                                                               size_t max_waiting,
                                                               size_t max_waiting_per_client)
    : max_total_(max_total),
      max_per_client_(max_per_client),
      max_waiting_(max_waiting),
      max_waiting_per_client_(max_waiting_per_client) {}

PendingRegistrationStore::InsertStatus MemoryPendingRegistrationStore::Insert(
    PendingServerRegistration entry) {
  PollWaiter closed;
  {
    std::lock_guard lock(mutex_);
    // The caps are tested before anything changes, so a refused insert leaves the store as it was.
    // Slots outlast removed records: with the default total of 10000, inserts stop at 40000
    // unreleased slots even if few records remain.
    if (by_code_.size() >= max_total_ || slots_ >= max_total_ * kSlotsPerEntry)
      return InsertStatus::kFull;
    auto client = entries_by_client_.find(entry.client_address);
    if (client != entries_by_client_.end() && client->second >= max_per_client_)
      return InsertStatus::kClientFull;
    if (auto replaced = by_code_.find(entry.code); replaced != by_code_.end())
      closed = removeLocked(replaced);  // the same code again: the new record takes its place
    // Looks the address up afresh, because removing the replaced record may have erased the entry
    // `client` points to. This and the copy of the code must come before `entry` is moved.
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
  // The count is shared by all clients, so the address is not needed. The test keeps the unsigned
  // count from wrapping below zero.
  if (slots_ > 0) --slots_;
}

void MemoryPendingRegistrationStore::MarkOpened(std::string_view code) {
  std::lock_guard lock(mutex_);
  if (auto it = by_code_.find(code); it != by_code_.end()) it->second.entry.opened = true;
}

void MemoryPendingRegistrationStore::eraseLocked(
    std::map<std::string, Record, std::less<>>::iterator it) {
  auto client = entries_by_client_.find(it->second.entry.client_address);
  // The record still holds the address, so the tally is lowered before the record is erased. A
  // tally that reaches zero is dropped, which keeps the map limited to clients that have records.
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

PollWaiter MemoryPendingRegistrationStore::takeWaiterLocked(uint64_t poll_id) {
  auto found = waiters_.find(poll_id);
  if (found == waiters_.end()) return {};
  Waiter taken = std::move(found->second);
  waiters_.erase(found);
  if (auto client = waiting_by_client_.find(taken.poller.client_address);
      client != waiting_by_client_.end()) {
    client->second.erase(poll_id);
    if (client->second.empty()) waiting_by_client_.erase(client);
  }
  // Clears the link only if it still names this poll. If poll 8 has replaced poll 7 on a record,
  // taking out 7 leaves `poll_id` at 8.
  if (auto record = by_code_.find(taken.code);
      record != by_code_.end() && record->second.poll_id == poll_id) {
    record->second.poll_id = 0;
  }
  return std::move(taken.poller.waiter);
}

std::vector<PollWaiter> MemoryPendingRegistrationStore::takeGoneLocked(
    std::string_view client_address) {
  std::vector<PollWaiter> taken;
  auto client = waiting_by_client_.find(client_address);
  if (client == waiting_by_client_.end()) return taken;
  // Works on a copy of the ids, because takeWaiterLocked erases from the client's set and drops
  // the set once it is empty.
  const std::vector<uint64_t> polls(client->second.begin(), client->second.end());
  for (uint64_t poll_id : polls) {
    auto found = waiters_.find(poll_id);
    if (found != waiters_.end() && found->second.poller.gone && found->second.poller.gone())
      taken.push_back(takeWaiterLocked(poll_id));
  }
  return taken;
}

PollWaiter MemoryPendingRegistrationStore::removeLocked(
    std::map<std::string, Record, std::less<>>::iterator it) {
  PollWaiter waiter;
  // Takes out just the current poll; polls it replaced stay in `waiters_` until they time out or
  // are found gone. This must precede eraseLocked, which destroys the `poll_id` read here.
  if (it->second.poll_id != 0) waiter = takeWaiterLocked(it->second.poll_id);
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
    std::string_view code, uint64_t poll_id, Poller poller,
    PendingServerRegistration::Clock::time_point now) {
  PollWaiter closed;
  std::shared_ptr<const engine::ServerSetupResult> result;
  PollWaiter delivered;  // this poll's waiter, when a queued result is its answer
  std::vector<PollWaiter> gone;
  WaitStatus status = WaitStatus::kWaiting;
  {
    std::lock_guard lock(mutex_);
    auto it = by_code_.find(code);
    if (it == by_code_.end()) return WaitStatus::kNotFound;
    // A record is still live at exactly `expires_at`; ClaimToken draws the same line.
    if (now > it->second.entry.expires_at) {
      closed = removeLocked(it);
      status = WaitStatus::kExpired;
    } else if (it->second.queued) {
      // The result is moved out first, because eraseLocked destroys the record that holds it.
      result = std::move(it->second.queued);
      // The record is done; an earlier poll that still waits answers
      // "pending" at its time-out.
      eraseLocked(it);
      delivered = std::move(poller.waiter);
      status = WaitStatus::kDelivered;
    } else {
      // Counts afresh on each call, since takeGoneLocked may erase the client's set between the
      // two tests. With a share of 8, all taken and 2 of those polls gone, the first call gives 8
      // and the second 6, so the new poll fits.
      auto share = [this, &poller] {
        auto client = waiting_by_client_.find(poller.client_address);
        return client == waiting_by_client_.end() ? size_t{0} : client->second.size();
      };
      if (share() >= max_waiting_per_client_) gone = takeGoneLocked(poller.client_address);
      if (share() >= max_waiting_per_client_) {
        status = WaitStatus::kClientBusy;
      } else if (waiters_.size() >= max_waiting_) {
        status = WaitStatus::kBusy;
      } else {
        // An earlier poll stays in `waiters_` until its own time-out.
        it->second.poll_id = poll_id;
        // Reads the address before the next line moves `poller` away.
        waiting_by_client_[poller.client_address].insert(poll_id);
        waiters_.insert_or_assign(poll_id, Waiter{std::string(code), std::move(poller)});
      }
    }
  }
  // Polls found gone are answered even when the new poll is then turned away as busy, because they
  // have already left `waiters_`.
  for (PollWaiter& waiter : gone) waiter(PollDelivery{PollDelivery::Kind::kGone, nullptr});
  if (closed) closed(PollDelivery{PollDelivery::Kind::kClosed, nullptr});
  if (delivered) delivered(PollDelivery{PollDelivery::Kind::kResult, std::move(result)});
  return status;
}

void MemoryPendingRegistrationStore::TimeOut(std::string_view code, uint64_t poll_id) {
  PollWaiter waiter;
  PollDelivery delivery;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.contains(poll_id)) return;
    auto it = by_code_.find(code);
    // Must be worked out before takeWaiterLocked, which resets the record's `poll_id` to 0. A
    // replaced poll is not current, so it leaves the queue alone and gets the default "pending".
    const bool current = it != by_code_.end() && it->second.poll_id == poll_id;
    waiter = takeWaiterLocked(poll_id);
    if (current && it->second.queued) {
      delivery = PollDelivery{PollDelivery::Kind::kResult, std::move(it->second.queued)};
      eraseLocked(it);
    }
  }
  waiter(std::move(delivery));
}

void MemoryPendingRegistrationStore::Abandon(std::string_view, uint64_t poll_id) {
  PollWaiter waiter;
  {
    std::lock_guard lock(mutex_);
    // The id alone finds the poll. If it was answered already, the waiter comes back empty and
    // nothing is called.
    waiter = takeWaiterLocked(poll_id);
  }
  if (waiter) waiter(PollDelivery{PollDelivery::Kind::kGone, nullptr});
}

PendingRegistrationStore::DeliverStatus MemoryPendingRegistrationStore::Deliver(
    std::string_view code, std::shared_ptr<const engine::ServerSetupResult> result) {
  PollWaiter waiter;
  PollWaiter gone;
  DeliverStatus status;
  {
    std::lock_guard lock(mutex_);
    auto it = by_code_.find(code);
    if (it == by_code_.end()) return DeliverStatus::kNotFound;
    Record& record = it->second;
    auto current = record.poll_id != 0 ? waiters_.find(record.poll_id) : waiters_.end();
    // Runs the client check under the lock, so the choice between handing over and queueing cannot
    // be overtaken by another call.
    if (current != waiters_.end() && current->second.poller.gone && current->second.poller.gone()) {
      // Nobody would read the result: it waits for the client's next poll.
      gone = takeWaiterLocked(record.poll_id);
      current = waiters_.end();
    }
    if (current != waiters_.end()) {
      waiter = takeWaiterLocked(record.poll_id);
      eraseLocked(it);
      status = DeliverStatus::kToPoll;
    } else {
      // The status is chosen before the assignment, which would otherwise hide whether an earlier
      // result was queued. The record stays in the store for the next poll.
      status = record.queued ? DeliverStatus::kReplaced : DeliverStatus::kQueued;
      record.queued = result;
    }
  }
  if (gone) gone(PollDelivery{PollDelivery::Kind::kGone, nullptr});
  if (waiter) waiter(PollDelivery{PollDelivery::Kind::kResult, std::move(result)});
  return status;
}

bool MemoryPendingRegistrationStore::ClaimToken(std::string_view code, std::string_view token,
                                                PendingServerRegistration::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = by_code_.find(code);
  if (it == by_code_.end()) return false;
  Record& record = it->second;
  const bool matches = ConstantTimeEquals(record.entry.token.View(), token);
  // A successful claim stays set until ReleaseToken clears it, so a second claim fails even with
  // the right token.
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
  // Includes polls replaced by a later one, as they hold their places until answered.
  return waiters_.size();
}

size_t MemoryPendingRegistrationStore::Waiting(std::string_view client_address) const {
  std::lock_guard lock(mutex_);
  auto client = waiting_by_client_.find(client_address);
  return client == waiting_by_client_.end() ? 0 : client->second.size();
}

}  // namespace qor99::enrol
