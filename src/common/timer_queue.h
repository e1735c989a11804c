// One background thread that runs short tasks at their due times.
//
// Every timer of the web service (the removal of a stored base mnemonic after
// 30 minutes, and the expiry of sign-ins and registrations) is a task on one
// queue: a single thread waits on a condition variable for the
// earliest due task, so thousands of pending timers cost one thread and a map
// entry each. Tasks run one after another on that thread and must be short
// and must not throw; tasks due at the same instant run in the order they were
// scheduled. A timer, once scheduled, is never cancelled: a task that finds
// nothing left to do simply returns.
//
// The queue reads the time from a `TimerClock`: the steady clock in the
// service, a `ManualClock` in tests, which moves only when told to, so that
// expiry is tested by moving time rather than by waiting for it.
//
// Thread safety: `After` may be called from any thread, including from inside
// a task; `Stop` from any thread but the queue's own. The destructor must not
// run inside a task either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace qor99 {

class TimerQueue;

// Where a timer queue gets the time from, and how its thread sleeps until a
// due time.
class TimerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~TimerClock() = default;

  virtual time_point Now() const = 0;

  // Blocks the queue's thread on `changed` (with `lock` holding the queue's
  // mutex) until `due` by this clock, a notification, or a spurious wake-up.
  virtual void SleepUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                          time_point due) const = 0;

  // A queue on this clock starts and ends; a clock whose time jumps keeps
  // them to wake them when it does.
  virtual void Attach(TimerQueue&) {}
  virtual void Detach(TimerQueue&) {}
};

// The real time: `std::chrono::steady_clock`. One instance serves everybody.
class SteadyTimerClock final : public TimerClock {
 public:
  static SteadyTimerClock& Instance();

  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void SleepUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                  time_point due) const override {
    changed.wait_until(lock, due);
  }
};

// A clock for tests: the time stands still until `Advance` moves it.
//
// Thread safety: all members may be called from any thread except that
// `Advance` must not be called from inside a task of a queue on this clock.
// Queues on the clock must end before it does.
class ManualClock final : public TimerClock {
 public:
  time_point Now() const override { return time_point(duration(ticks_.load())); }
  void SleepUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                  time_point due) const override;
  void Attach(TimerQueue& queue) override;
  void Detach(TimerQueue& queue) override;

  // Moves the time forward by `by` and returns once every queue on this clock
  // has run all the tasks due by the new time (tasks those schedule for later
  // stay pending). False when a queue did not get through them within
  // `limit`.
  bool Advance(duration by, std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  std::atomic<duration::rep> ticks_{0};
  std::mutex mutex_;  // guards queues_, and keeps them alive while Advance uses them
  std::set<TimerQueue*> queues_;
};

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the queue's thread, on the steady clock or on `clock` (which must
  // outlive the queue).
  TimerQueue();
  explicit TimerQueue(TimerClock& clock);
  // Stops the thread; pending tasks are dropped.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `task` on the queue's thread once `delay` has passed (at once when it
  // is zero or negative). Does nothing after `Stop`.
  void After(Clock::duration delay, std::function<void()> task);

  // Stops the thread: a running task finishes, pending ones are dropped.
  // Idempotent, and safe to call from several threads at once: every call
  // returns once the thread has ended.
  void Stop();

  // The number of tasks not yet run.
  size_t Pending() const;

  // Makes the thread look at the clock again; for clocks whose time jumps.
  void Wake();

 private:
  void run();

  TimerClock& clock_;
  std::mutex stop_mutex_;  // held by Stop throughout, so one caller joins the thread
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Ordered by due time, then by scheduling order: the earliest task first.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
  uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qor99
