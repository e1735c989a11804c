#include "http/connection_counts.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qor99::http {

ConnectionCounts::ConnectionCounts(const ConnectionLimits& limits, std::function<void()> drained)
    : limits_(limits), drained_(std::move(drained)) {}

std::unique_ptr<ConnectionCounts::Slot> ConnectionCounts::Admit(const std::string& address,
                                                                bool trusted) {
  std::vector<std::shared_ptr<Evictable>> victims;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    size_t& from_address = per_address_[address];
    if (!trusted && from_address >= limits_.connections_per_address) return nullptr;
    // Connections being evicted are as good as gone. More than one is picked
    // only while the count is over the cap (a victim escaped).
    bool room = true;
    while (room && open_ - evicting_ >= limits_.connections) {
      std::shared_ptr<Evictable> victim;
      room = pickLocked(victim);
      if (victim) victims.push_back(std::move(victim));
    }
    if (room) {
      ++from_address;
      ++open_;
      peak_ = std::max(peak_, open_);
      slot.reset(new Slot(*this, address));
    } else if (from_address == 0) {
      per_address_.erase(address);
    }
  }
  for (const std::shared_ptr<Evictable>& victim : victims) victim->Evict();
  return slot;
}

size_t ConnectionCounts::Open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t ConnectionCounts::Idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool ConnectionCounts::pickLocked(std::shared_ptr<Evictable>& victim) {
  if (idle_.empty()) return false;
  Slot& oldest = idle_.front();
  idle_.pop_front();
  oldest.state_ = Slot::State::kPicked;
  ++evicting_;
  // Null when the connection is being destroyed: its slot is about to be
  // given back, which is all an eviction would do.
  victim = oldest.connection_.lock();
  return true;
}

void ConnectionCounts::leave(Slot& slot) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    if (slot.state_ == Slot::State::kIdle) idle_.erase(idle_.iterator_to(slot));
    if (slot.state_ == Slot::State::kPicked || slot.state_ == Slot::State::kEvicted) --evicting_;
    --open_;
    auto found = per_address_.find(slot.address_);
    if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
    if (peak_ >= kDrainedPeak && open_ <= peak_ / 2) {
      drained = true;
      peak_ = open_;
    }
  }
  if (drained && drained_) drained_();
}

ConnectionCounts::Slot::~Slot() { counts_.leave(*this); }

void ConnectionCounts::Slot::Attach(std::weak_ptr<Evictable> connection) {
  std::lock_guard lock(counts_.mutex_);
  connection_ = std::move(connection);
}

std::chrono::milliseconds ConnectionCounts::Slot::Idle() {
  std::lock_guard lock(counts_.mutex_);
  if (state_ == State::kBusy) {
    state_ = State::kIdle;
    counts_.idle_.push_back(*this);
  }
  const ConnectionLimits& limits = counts_.limits_;
  if (counts_.open_ * 4 > limits.connections * 3)
    return std::min(limits.idle_timeout, limits.idle_timeout_under_pressure);
  return limits.idle_timeout;
}

void ConnectionCounts::Slot::Busy() {
  std::shared_ptr<Evictable> successor;
  {
    std::lock_guard lock(counts_.mutex_);
    if (state_ == State::kIdle) {
      counts_.idle_.erase(counts_.idle_.iterator_to(*this));
      state_ = State::kBusy;
    } else if (state_ == State::kPicked) {
      // Escaped its eviction: the next-longest idle connection makes room
      // instead, if the count is still over the cap.
      state_ = State::kBusy;
      --counts_.evicting_;
      if (counts_.open_ - counts_.evicting_ > counts_.limits_.connections)
        (void)counts_.pickLocked(successor);  // none idle: over the cap until some close
    }
  }
  if (successor) successor->Evict();
}

bool ConnectionCounts::Slot::TakeEviction() {
  std::lock_guard lock(counts_.mutex_);
  if (state_ != State::kPicked) return false;
  state_ = State::kEvicted;
  return true;
}

}  // namespace qor99::http
