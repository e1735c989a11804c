// A bounded pool of worker threads for handler work that takes real CPU
// (key stretching, say), so that such work never
// runs on, or blocks, a thread that serves connections.
//
// At most `max_waiting` jobs wait for a worker. A job that finds the queue
// full is refused at once (`Refusal::kBusy`, on the submitting thread); a job
// that has waited `max_wait` without starting is refused then (on the pool's
// watchdog thread). A job whose `abandoned` test holds when its turn comes
// (its client has gone away) is refused with `Refusal::kAbandoned` instead of
// being run. Every job gets exactly one of `run` or `refuse`, which must not
// throw. Threads start with the first job.
//
// Thread safety: all members may be called from any thread, but not from
// inside a job's callbacks except `Submit`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qor99::http {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t threads = 0;  // workers; 0 means one per processor core
    size_t max_waiting = 32;
    Clock::duration max_wait = std::chrono::seconds(60);
  };

  enum class Refusal { kBusy, kAbandoned };

  struct Job {
    std::function<void()> run;
    // Asked when the job's turn comes; true drops it. May be empty.
    std::function<bool()> abandoned;
    std::function<void(Refusal)> refuse;
  };

  WorkerPool();
  explicit WorkerPool(Limits limits);
  // `Stop`.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Changes the limits; only before the first `Submit`.
  void SetLimits(Limits limits);

  // Queues `job`, or refuses it at once when `max_waiting` jobs wait or the
  // pool has stopped.
  void Submit(Job job);

  // Refuses the waiting jobs (kBusy), lets the running ones finish and joins
  // every thread. Later jobs are refused at once. Idempotent.
  void Stop();

  // Jobs waiting for a worker, and jobs running now.
  size_t Waiting() const;
  size_t Running() const;

 private:
  struct Queued {
    Job job;
    Clock::time_point since;
  };

  void startThreads();  // with the lock held
  void work();
  void watch();

  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable work_or_stop_;
  std::condition_variable watch_or_stop_;
  std::deque<Queued> waiting_;
  size_t running_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qor99::http
