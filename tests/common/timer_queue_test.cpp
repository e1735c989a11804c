#include "common/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qor99 {
namespace {

using namespace std::chrono_literals;

// Collects what tasks report, and lets a test wait for a number of reports.
class Recorder {
 public:
  void Add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }
  std::vector<int> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return values_.size() >= count; });
    return values_;
  }
  std::vector<int> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;
  std::set<std::thread::id> threads_;
};

using qor99::test_support::Eventually;

TEST(TimerQueue, RunsTasksByDueTimeOnOneThread) {
  ManualClock clock;
  TimerQueue timers(clock);
  Recorder recorder;
  timers.After(60min, [&] { recorder.Add(3); });
  timers.After(20min, [&] { recorder.Add(1); });
  timers.After(40min, [&] { recorder.Add(2); });
  // Both are due at once, and the timer thread may run the first before the
  // second is added: adding them in due order keeps the order whatever it does.
  timers.After(-5ms, [&] { recorder.Add(-1); });
  timers.After(0ms, [&] { recorder.Add(0); });
  ASSERT_TRUE(clock.Advance(0min));
  EXPECT_EQ(recorder.values(), (std::vector<int>{-1, 0}));
  ASSERT_TRUE(clock.Advance(20min));
  EXPECT_EQ(recorder.values(), (std::vector<int>{-1, 0, 1}));
  ASSERT_TRUE(clock.Advance(40min - 1ns));
  EXPECT_EQ(recorder.values(), (std::vector<int>{-1, 0, 1, 2}));
  EXPECT_EQ(timers.Pending(), 1u);
  ASSERT_TRUE(clock.Advance(1ns));
  EXPECT_EQ(recorder.values(), (std::vector<int>{-1, 0, 1, 2, 3}));
  EXPECT_EQ(timers.Pending(), 0u);
  EXPECT_EQ(recorder.threads().size(), 1u);
  EXPECT_EQ(recorder.threads().count(std::this_thread::get_id()), 0u);
}

TEST(TimerQueue, OneJumpOfTimeRunsEverythingDueInOrder) {
  ManualClock clock;
  TimerQueue timers(clock);
  Recorder recorder;
  for (int i = 9; i >= 0; --i) timers.After(i * 1min, [&recorder, i] { recorder.Add(i); });
  // Scheduled from inside a task that runs only in the jump, so it is due at
  // the time reached: after all the others. (A task due at once could run
  // before the jump, and its own task with it.)
  timers.After(30min, [&] { timers.After(0min, [&] { recorder.Add(10); }); });
  ASSERT_TRUE(clock.Advance(1h));
  EXPECT_EQ(recorder.WaitFor(11), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(TimerQueue, QueuesOnTheRealClockRunTheirTasksWhenDue) {
  TimerQueue timers;
  Recorder recorder;
  timers.After(20ms, [&] { recorder.Add(2); });
  timers.After(10ms, [&] { recorder.Add(1); });
  EXPECT_EQ(recorder.WaitFor(2), (std::vector<int>{1, 2}));
}

TEST(TimerQueue, TasksDueTogetherRunInSchedulingOrder) {
  TimerQueue timers;
  Recorder recorder;
  std::promise<void> release;
  // Hold the thread so that all the later tasks are due by the time it frees.
  timers.After(0ms, [future = release.get_future().share()] { future.wait(); });
  for (int i = 0; i < 20; ++i) timers.After(0ms, [&recorder, i] { recorder.Add(i); });
  release.set_value();
  std::vector<int> order = recorder.WaitFor(20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(TimerQueue, AnEarlierTaskScheduledLaterWakesTheThread) {
  TimerQueue timers;
  Recorder recorder;
  timers.After(1h, [&] { recorder.Add(99); });
  timers.After(10ms, [&] { recorder.Add(1); });
  EXPECT_EQ(recorder.WaitFor(1), (std::vector<int>{1}));
  EXPECT_EQ(timers.Pending(), 1u);
}

TEST(TimerQueue, TasksMayScheduleFurtherTasks) {
  TimerQueue timers;
  Recorder recorder;
  timers.After(1ms, [&] {
    recorder.Add(1);
    timers.After(1ms, [&] { recorder.Add(2); });
  });
  EXPECT_EQ(recorder.WaitFor(2), (std::vector<int>{1, 2}));
}

TEST(TimerQueue, StopDropsPendingTasksAndLaterOnes) {
  bool ran = false;
  {
    TimerQueue timers;
    timers.After(1h, [&] { ran = true; });
    EXPECT_EQ(timers.Pending(), 1u);
    timers.Stop();
    EXPECT_EQ(timers.Pending(), 0u);
    timers.After(0ms, [&] { ran = true; });
    EXPECT_EQ(timers.Pending(), 0u);
    timers.Stop();  // idempotent
  }
  EXPECT_FALSE(ran);
}

TEST(TimerQueue, StopWaitsForARunningTask) {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  TimerQueue timers;
  timers.After(0ms, [&, until = release.get_future().share()] {
    started.set_value();
    until.wait();
    finished = true;
  });
  started.get_future().wait();
  std::atomic<bool> stop_returned = false;
  bool finished_when_stop_returned = false;
  std::thread stopper([&] {
    timers.Stop();
    finished_when_stop_returned = finished;
    stop_returned = true;
  });
  // Once stopping, the queue takes no new tasks.
  ASSERT_TRUE(Eventually([&] {
    const size_t before = timers.Pending();
    timers.After(1h, [] {});
    return timers.Pending() == before;
  }));
  // The task is still held, so Stop cannot have returned.
  EXPECT_FALSE(stop_returned);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished_when_stop_returned);
}

TEST(TimerQueue, StopFromTwoThreadsAtOnceAndThenTheDestructor) {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  std::optional<TimerQueue> timers(std::in_place);
  timers->After(0ms, [&, until = release.get_future().share()] {
    started.set_value();
    until.wait();
    finished = true;
  });
  started.get_future().wait();
  // Both stoppers call Stop while the task holds the thread; neither may
  // return before it has ended.
  std::atomic<int> calling = 0;
  std::atomic<bool> finished_when_returned[2] = {false, false};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&, i] {
      ++calling;
      timers->Stop();
      finished_when_returned[i] = finished.load();
    });
  }
  ASSERT_TRUE(Eventually([&] { return calling == 2; }));
  release.set_value();
  for (std::thread& stopper : stoppers) stopper.join();
  EXPECT_TRUE(finished_when_returned[0]);
  EXPECT_TRUE(finished_when_returned[1]);
  timers.reset();  // the destructor stops once more
}

TEST(TimerQueue, ManualClockSurvivesStoppedQueues) {
  ManualClock clock;
  TimerQueue timers(clock);
  bool ran = false;
  timers.After(1min, [&] { ran = true; });
  timers.Stop();
  EXPECT_TRUE(clock.Advance(1h));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qor99
