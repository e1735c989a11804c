/*
 * Admits callers in ticket order against a shared budget. AcquireUnless draws a ticket, waits
 * until that number is being served and the amount fits, books the amount and moves the line on;
 * the Lease it returns hands the amount back through give(). One mutex guards the counters. A
 * returned amount, a new budget or a step of the line wakes all waiters, since a single wake-up
 * could reach a thread whose ticket is not up.
 */
#include "crypto/memory_gate.h"

#include <algorithm>
#include <utility>

namespace qor99::crypto {

MemoryGate::Lease::Lease(Lease&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), amount_(std::exchange(other.amount_, 0)) {}

MemoryGate::Lease& MemoryGate::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

MemoryGate::Lease::~Lease() { Release(); }

void MemoryGate::Lease::Release() noexcept {
  if (gate_ != nullptr) gate_->give(amount_);
  gate_ = nullptr;
  amount_ = 0;
}

MemoryGate::MemoryGate(uint64_t budget) : budget_(budget) {}

MemoryGate::Lease MemoryGate::Acquire(uint64_t amount) {
  // An empty `abandoned` selects the wait without polling, which cannot end in nothing, so the
  // dereference below is valid.
  std::optional<Lease> lease = AcquireUnless(amount, {}, std::chrono::milliseconds(0));
  return std::move(*lease);
}

std::optional<MemoryGate::Lease> MemoryGate::AcquireUnless(uint64_t amount,
                                                           const std::function<bool()>& abandoned,
                                                           std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  // `amount <= budget_ - in_use_` rather than a sum, which could overflow.
  auto turn = [&] {
    // An oversized lease or a lowered budget can leave in_use_ above budget_, where the
    // subtraction would wrap. With budget 100 and 60 held, a request for 50 waits (50 > 40); with
    // nothing held, even 150 passes.
    return ticket == now_serving_ &&
           (in_use_ == 0 || (in_use_ <= budget_ && amount <= budget_ - in_use_));
  };
  if (!abandoned) {
    changed_.wait(lock, turn);
  } else {
    while (!changed_.wait_for(lock, poll, turn)) {
      // The callback runs unlocked so that it does not hold up other callers. The turn may come
      // meanwhile, and then the lease is taken after all.
      lock.unlock();
      const bool gone = abandoned();
      lock.lock();
      if (!gone || turn()) continue;
      // Give the place up: the callers behind move on.
      if (ticket == now_serving_) {
        advanceLocked();
      } else {
        left_.insert(ticket);
      }
      lock.unlock();
      changed_.notify_all();
      return std::nullopt;
    }
  }
  in_use_ += amount;
  peak_ = std::max(peak_, in_use_);
  advanceLocked();
  lock.unlock();
  // The next caller in line may fit as well.
  changed_.notify_all();
  return Lease(this, amount);
}

void MemoryGate::advanceLocked() {
  // With 4 being served and 5 and 6 in left_, the line moves to 7 and both entries are erased.
  ++now_serving_;
  while (left_.erase(now_serving_) > 0) ++now_serving_;
}

void MemoryGate::give(uint64_t amount) noexcept {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= amount;
  }
  changed_.notify_all();
}

void MemoryGate::SetBudget(uint64_t budget) {
  {
    std::lock_guard lock(mutex_);
    budget_ = budget;
  }
  changed_.notify_all();
}

uint64_t MemoryGate::Budget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

uint64_t MemoryGate::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

uint64_t MemoryGate::Peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void MemoryGate::ResetPeak() {
  std::lock_guard lock(mutex_);
  peak_ = in_use_;
}

size_t MemoryGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(next_ticket_ - now_serving_ - left_.size());
}

}  // namespace qor99::crypto
