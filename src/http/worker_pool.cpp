#include "http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace qor99::http {

WorkerPool::WorkerPool() : WorkerPool(Limits{}) {}

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::SetLimits(Limits limits) {
  std::lock_guard lock(mutex_);
  if (!started_) limits_ = limits;
}

void WorkerPool::startThreads() {
  started_ = true;
  size_t count = limits_.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  threads_.emplace_back([this] { watch(); });
}

void WorkerPool::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && waiting_.size() < limits_.max_waiting) {
      if (!started_) startThreads();
      waiting_.push_back(Queued{std::move(job), Clock::now()});
      work_or_stop_.notify_one();
      watch_or_stop_.notify_one();
      return;
    }
  }
  job.refuse(Refusal::kBusy);
}

void WorkerPool::Stop() {
  std::deque<Queued> refused;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    refused.swap(waiting_);
    threads.swap(threads_);
    work_or_stop_.notify_all();
    watch_or_stop_.notify_all();
  }
  for (Queued& queued : refused) queued.job.refuse(Refusal::kBusy);
  for (std::thread& thread : threads) thread.join();
}

size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

size_t WorkerPool::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_or_stop_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Job job = std::move(waiting_.front().job);
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    if (job.abandoned && job.abandoned()) {
      job.refuse(Refusal::kAbandoned);
    } else {
      job.run();
    }
    job = Job{};
    lock.lock();
    --running_;
  }
}

void WorkerPool::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (waiting_.empty()) {
      watch_or_stop_.wait(lock);
      continue;
    }
    // Jobs wait in arrival order, so the first one is the oldest.
    Clock::time_point due = waiting_.front().since + limits_.max_wait;
    if (Clock::now() < due) {
      watch_or_stop_.wait_until(lock, due);
      continue;
    }
    Job job = std::move(waiting_.front().job);
    waiting_.pop_front();
    lock.unlock();
    job.refuse(Refusal::kBusy);
    job = Job{};
    lock.lock();
  }
}

}  // namespace qor99::http
