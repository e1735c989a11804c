#include "web/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qor99::web {
namespace {

using namespace std::chrono_literals;

// A gate that blocked tasks wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitUntilWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Polls `condition` until it holds, for up to a minute.
template <class Condition>
bool Eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(ConnectionTaskQueue, EveryBlockedTaskGetsItsOwnThread) {
  ConnectionTaskQueue queue(500, 1min);
  Gate gate;
  constexpr int kBlocked = 200;
  for (int i = 0; i < kBlocked; ++i) queue.enqueue([&] { gate.Wait(); });
  // All of them run at once, and a quick task still gets through.
  ASSERT_TRUE(gate.WaitUntilWaiting(kBlocked));
  std::atomic<bool> quick_ran = false;
  queue.enqueue([&] { quick_ran = true; });
  EXPECT_TRUE(Eventually([&] { return quick_ran.load(); }));
  EXPECT_EQ(queue.ThreadCount(), static_cast<size_t>(kBlocked + 1));
  gate.Open();
  queue.shutdown();
  EXPECT_EQ(queue.ThreadCount(), 0u);
}

TEST(ConnectionTaskQueue, IdleThreadsAreReused) {
  ConnectionTaskQueue queue(100, 1min);
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> done = false;
    queue.enqueue([&] { done = true; });
    // The worker is back among the idle ones before the next task comes.
    ASSERT_TRUE(Eventually([&] { return done.load() && queue.IdleThreadCount() == 1; }));
  }
  EXPECT_EQ(queue.PeakThreadCount(), 1u);
}

TEST(ConnectionTaskQueue, AtTheCapTasksWaitForAFreeThread) {
  ConnectionTaskQueue queue(3, 1min);
  Gate gate;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 10; ++i) {
    queue.enqueue([&] {
      gate.Wait();
      ++finished;
    });
  }
  ASSERT_TRUE(gate.WaitUntilWaiting(3));
  // All three held at the gate: the other seven wait in line.
  EXPECT_EQ(queue.ThreadCount(), 3u);
  EXPECT_EQ(finished.load(), 0);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return finished.load() == 10; }));
  EXPECT_EQ(queue.PeakThreadCount(), 3u);
}

TEST(ConnectionTaskQueue, IdleThreadsRetire) {
  ConnectionTaskQueue queue(100, 20ms);
  Gate gate;
  for (int i = 0; i < 5; ++i) queue.enqueue([&] { gate.Wait(); });
  ASSERT_TRUE(gate.WaitUntilWaiting(5));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return queue.ThreadCount() == 0; }));
  // The queue still works after every thread has gone.
  std::atomic<bool> ran = false;
  queue.enqueue([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(ConnectionTaskQueue, ShutdownRunsQueuedTasksThenIgnoresNewOnes) {
  std::atomic<int> ran = 0;
  {
    ConnectionTaskQueue queue(2, 1min);
    Gate gate;
    for (int i = 0; i < 20; ++i) {
      queue.enqueue([&] {
        gate.Wait();
        ++ran;
      });
    }
    // Both workers held: eighteen tasks wait in line when the gate opens.
    ASSERT_TRUE(gate.WaitUntilWaiting(2));
    gate.Open();
    queue.shutdown();
    EXPECT_EQ(ran.load(), 20);
    queue.enqueue([&] { ++ran; });
    EXPECT_EQ(queue.ThreadCount(), 0u);
  }
  // The queue's end waits for every worker: a task it had taken would have run.
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace qor99::web
