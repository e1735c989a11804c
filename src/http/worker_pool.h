// A bounded pool of worker threads for handler work that takes real CPU
// (key stretching, say), so that such work never runs on, or blocks, a
// thread that serves connections.
//
// The pool is fair between clients: every job names its client (an address),
// waiting jobs queue per client, and a free worker takes the next job of the
// next client in turn, so a client with many jobs waiting delays another's by
// at most one job of its own. At most `max_waiting_per_client` jobs of one
// client wait; beyond that its jobs are refused at once (`Refusal::kBusy`, on
// the submitting thread). When `max_waiting` jobs wait in all, a job of a
// client with none waiting, or with at least two fewer than the client with
// the most, takes the place of that client's newest job (which is refused;
// of clients with as many, the one whose turn comes last gives it up);
// otherwise it is refused itself. So a client is served while fewer clients
// than `max_waiting` have jobs waiting, however many jobs each sends: the
// default of 256 holds the full share of 64 clients. A waiting job costs the
// pool under a kilobyte beside what its caller keeps anyway (its closures
// and its client's name; the request stays with its connection), so the
// queue holds at most a quarter of a mebibyte. A job that has waited
// `max_wait` without starting is refused then (on the pool's watchdog
// thread); one that started but is still
// running `max_wait` after it was submitted gets its `overdue` call then (on
// the watchdog thread, once, while `run` goes on: the caller answers for it
// and drops what `run` returns later). A job whose `abandoned` test
// holds when its turn comes (its client has gone away) is refused with
// `Refusal::kAbandoned` instead of being run. Every job gets exactly one of
// `run` or `refuse`, which must not throw. Threads start with the first job.
//
// Thread safety: all members may be called from any thread, but not from
// inside a job's callbacks except `Submit` and `OnWorkerThread`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor99::http {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t threads = 0;  // workers; 0 means one per processor core
    size_t max_waiting = 256;
    Clock::duration max_wait = std::chrono::seconds(60);
    size_t max_waiting_per_client = 4;
  };

  enum class Refusal { kBusy, kAbandoned };

  struct Job {
    std::string client;  // whose job it is: jobs of one client share its turn
    std::function<void()> run;
    // Asked when the job's turn comes; true drops it. May be empty.
    std::function<bool()> abandoned;
    std::function<void(Refusal)> refuse;
    // Called when the job runs past its deadline (see above). May be empty.
    std::function<void()> overdue = {};
  };

  WorkerPool();
  explicit WorkerPool(Limits limits);
  // `Stop`.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Changes the limits; only before the first `Submit`.
  void SetLimits(Limits limits);

  // Queues `job`, or refuses it at once (see above), or when the pool has stopped.
  void Submit(Job job);

  // Refuses the waiting jobs (kBusy), lets the running ones finish and joins
  // every thread. Later jobs are refused at once. Idempotent.
  void Stop();

  // Jobs waiting for a worker, and jobs running now.
  size_t Waiting() const;
  size_t Running() const;

  // Since the pool was made: jobs refused with kBusy (no room, waited too
  // long, or the pool stopped) and with kAbandoned, and overdue calls made.
  struct Totals {
    uint64_t busy = 0;
    uint64_t abandoned = 0;
    uint64_t overdue = 0;
  };
  Totals Refusals() const;

  // True on a thread of a worker pool while it runs a job.
  static bool OnWorkerThread();

 private:
  struct Queued {
    Job job;
    Clock::time_point since;
  };
  // A job being run: when it was submitted, and its overdue call until made.
  struct Started {
    Clock::time_point since;
    std::function<void()> overdue;
  };

  void startThreads();  // with the lock held
  void work();
  void watch();
  // Takes the first job of `client` out of the queues (with the lock held).
  Job takeFirst(const std::string& client, Clock::time_point* since = nullptr);

  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable work_or_stop_;
  std::condition_variable watch_or_stop_;
  // The waiting jobs of each client with any, in arrival order, and those
  // clients in the order of their turns.
  std::map<std::string, std::deque<Queued>, std::less<>> waiting_;
  std::deque<std::string> turns_;
  size_t waiting_count_ = 0;
  std::map<uint64_t, Started> running_;  // by a number of the pool's own
  uint64_t next_run_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> refused_busy_ = 0;
  std::atomic<uint64_t> refused_abandoned_ = 0;
  std::atomic<uint64_t> overdue_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qor99::http
