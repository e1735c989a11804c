#include "common/timer_queue.h"

#include <future>
#include <memory>
#include <vector>

namespace qor99 {

SteadyTimerClock& SteadyTimerClock::Instance() {
  static SteadyTimerClock clock;
  return clock;
}

void ManualClock::SleepUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             time_point) const {
  // Time moves only in Advance, which wakes the queue.
  changed.wait(lock);
}

void ManualClock::Attach(TimerQueue& queue) {
  std::lock_guard lock(mutex_);
  queues_.insert(&queue);
}

void ManualClock::Detach(TimerQueue& queue) {
  std::lock_guard lock(mutex_);
  queues_.erase(&queue);
}

bool ManualClock::Advance(duration by, std::chrono::seconds limit) {
  std::lock_guard lock(mutex_);
  ticks_ += by.count();
  // A marker due now runs after every task due by now, those due at this very
  // instant included (they were scheduled earlier). A stopped queue drops it,
  // which breaks the promise and so ends the wait as well.
  std::vector<std::future<void>> markers;
  for (TimerQueue* queue : queues_) {
    auto reached = std::make_shared<std::promise<void>>();
    markers.push_back(reached->get_future());
    queue->After(duration::zero(), [reached] { reached->set_value(); });
    queue->Wake();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (std::future<void>& marker : markers) {
    all = marker.wait_until(deadline) == std::future_status::ready && all;
  }
  return all;
}

TimerQueue::TimerQueue() : TimerQueue(SteadyTimerClock::Instance()) {}

TimerQueue::TimerQueue(TimerClock& clock) : clock_(clock) {
  clock_.Attach(*this);
  thread_ = std::thread([this] { run(); });
}

TimerQueue::~TimerQueue() {
  Stop();
  clock_.Detach(*this);
}

void TimerQueue::After(Clock::duration delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  auto key = std::make_pair(clock_.Now() + delay, next_sequence_++);
  const bool new_earliest = tasks_.empty() || key < tasks_.begin()->first;
  tasks_.emplace(key, std::move(task));
  if (new_earliest) changed_.notify_one();
}

void TimerQueue::Stop() {
  // A second caller waits here until the first has joined the thread, and
  // then finds nothing left to do.
  std::lock_guard stop_lock(stop_mutex_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_one();
  }
  thread_.join();
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

size_t TimerQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void TimerQueue::Wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_one();
}

void TimerQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto earliest = tasks_.begin();
    if (clock_.Now() < earliest->first.first) {
      clock_.SleepUntil(changed_, lock, earliest->first.first);
      continue;
    }
    std::function<void()> task = std::move(earliest->second);
    tasks_.erase(earliest);
    lock.unlock();
    task();
    task = nullptr;  // whatever the task captured is released outside the lock too
    lock.lock();
  }
}

}  // namespace qor99
