// The HTTP listener's connection workers: a thread for every active
// connection, up to a high cap.
//
// The listener hands each accepted connection to `enqueue`, and the task keeps
// its thread for the connection's whole life (keep-alive included). With a
// fixed pool, a handful of slow clients or long derivations would hold every
// thread and starve quick requests such as the health probe. Here an idle
// thread is reused when there is one; otherwise a new thread is started as
// long as fewer than `max_threads` exist; only beyond that cap do connections
// wait in line. A thread that stays idle for `idle_lifetime` retires.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qor99::web {

class ConnectionTaskQueue : public httplib::TaskQueue {
 public:
  ConnectionTaskQueue(size_t max_threads, std::chrono::steady_clock::duration idle_lifetime);
  // Waits for every worker to finish (see `shutdown`).
  ~ConnectionTaskQueue() override;

  // Runs `task` on an idle worker, a new worker, or - at the cap - the next
  // worker to become free.
  void enqueue(std::function<void()> task) override;

  // Lets the queued tasks run, then waits until every worker has ended.
  // Later `enqueue` calls are ignored.
  void shutdown() override;

  // Workers alive now (busy or idle).
  size_t ThreadCount() const;
  // Workers waiting for a task now.
  size_t IdleThreadCount() const;
  // The most workers alive at any one time so far.
  size_t PeakThreadCount() const;

 private:
  using Worker = std::list<std::thread>::iterator;

  void Work(Worker self);
  // Joins the workers that have ended. Called with the lock held.
  void reapEnded();

  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_lifetime_;
  mutable std::mutex mutex_;
  std::condition_variable work_or_stop_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> workers_;
  std::vector<Worker> ended_;  // workers whose function has returned, not yet joined
  size_t threads_ = 0;         // workers not yet ended
  size_t idle_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace qor99::web
