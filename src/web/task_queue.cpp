#include "web/task_queue.h"

#include <algorithm>

namespace qor99::web {

ConnectionTaskQueue::ConnectionTaskQueue(size_t max_threads,
                                         std::chrono::steady_clock::duration idle_lifetime)
    : max_threads_(std::max<size_t>(max_threads, 1)), idle_lifetime_(idle_lifetime) {}

ConnectionTaskQueue::~ConnectionTaskQueue() { shutdown(); }

void ConnectionTaskQueue::enqueue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  reapEnded();
  tasks_.push_back(std::move(task));
  // An idle worker takes it; otherwise grow while under the cap. Idle workers
  // already woken for earlier tasks are not counted twice: a worker leaves the
  // idle count as soon as it takes a task.
  if (idle_ >= tasks_.size()) {
    work_or_stop_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    peak_ = std::max(peak_, threads_);
    // The entry is filled in under the lock, which the worker needs before it
    // can end, so whoever reaps it finds the thread there.
    Worker self = workers_.emplace(workers_.end());
    *self = std::thread([this, self] { Work(self); });
  }
}

void ConnectionTaskQueue::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_or_stop_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
  reapEnded();
}

void ConnectionTaskQueue::reapEnded() {
  // An ended worker has given up the lock for good, so joining it here only
  // waits for its thread to finish exiting.
  for (Worker worker : ended_) {
    worker->join();
    workers_.erase(worker);
  }
  ended_.clear();
}

size_t ConnectionTaskQueue::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t ConnectionTaskQueue::IdleThreadCount() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

size_t ConnectionTaskQueue::PeakThreadCount() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void ConnectionTaskQueue::Work(Worker self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = work_or_stop_.wait_for(lock, idle_lifetime_,
                                        [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle for too long: retire
  }
  --threads_;
  ended_.push_back(self);
  all_ended_.notify_all();
}

}  // namespace qor99::web
