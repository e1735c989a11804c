/*
 * Exercises a gate that lends parts of a numeric budget to threads: Acquire blocks until the
 * amount can be lent and returns a lease, and the amount goes back on Release, when the lease ends
 * or when another lease is moved into it. Callers that have to block run in threads of their own,
 * and the test waits with Eventually until Waiting() shows the expected queue before it changes
 * anything. That order matters: a release made before the other thread has queued would leave the
 * blocking path untested. InUse, Waiting and Peak are then compared with what the leases add up
 * to.
 */
#include "crypto/memory_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qor99::crypto {
namespace {

using namespace std::chrono_literals;

using test_support::Eventually;

TEST(MemoryGate, NeverHoldsMoreThanTheBudgetUnderContention) {
  constexpr uint64_t kBudget = 100;
  MemoryGate gate(kBudget);
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> most_held{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's index, so the amounts asked for repeat from run to run and only
      // the interleaving varies.
      std::mt19937 random(t);
      std::uniform_int_distribution<uint64_t> amount(1, 60);
      for (int round = 0; round < 40; ++round) {
        MemoryGate::Lease lease = gate.Acquire(amount(random));
        uint64_t now = held += lease.Amount();
        uint64_t seen = most_held.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so with seen 70 and
        // now 90 the loop goes on until 90 is stored or another thread has stored at least that
        // much.
        while (now > seen && !most_held.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Has to come before the lease ends with the round. Subtracted later, this amount would
        // still be counted while another thread already added its own, and held could pass 100
        // with a correct gate.
        held -= lease.Amount();
      }
      ++finished;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), 12);
  EXPECT_LE(most_held.load(), kBudget);
  EXPECT_LE(gate.Peak(), kBudget);
  EXPECT_EQ(gate.InUse(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(MemoryGate, ServesCallersInArrivalOrder) {
  MemoryGate gate(100);
  MemoryGate::Lease first = gate.Acquire(80);

  std::mutex order_mutex;
  std::vector<int> order;
  auto record = [&](int who) {
    std::lock_guard lock(order_mutex);
    order.push_back(who);
  };
  // 95 does not fit beside 80; 10 would, but arrived later and must not
  // overtake. Once 95 is held, 10 no longer fits, so the record order is the
  // order of service.
  std::thread large([&] {
    MemoryGate::Lease lease = gate.Acquire(95);
    record(95);
  });
  // The small request starts only once the large one is in the queue; otherwise the scheduler
  // would decide who arrived first.
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  std::atomic<bool> small_served{false};
  std::thread small([&] {
    MemoryGate::Lease lease = gate.Acquire(10);
    small_served = true;
    record(10);
  });
  // Also ends when the small request is served, so an overtaking is reported at once by the next
  // line and not as a time-out.
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 2 || small_served; }));
  EXPECT_FALSE(small_served) << "a later, smaller request overtook a waiting one";

  first.Release();
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{95, 10}));
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(MemoryGate, RequestLargerThanTheBudgetRunsAlone) {
  MemoryGate gate(100);
  // Nothing held: served rather than refused or kept waiting.
  std::atomic<bool> alone_served{false};
  std::thread alone([&] {
    MemoryGate::Lease lease = gate.Acquire(150);
    alone_served = true;
  });
  // Kept in a variable and not asserted at once: a fatal failure returns from the test, and
  // destroying a std::thread that was not joined ends the process.
  const bool served = Eventually([&] { return alone_served.load(); });
  if (!served) gate.SetBudget(1000);  // let the thread end so the test can report
  alone.join();
  ASSERT_TRUE(served) << "a request above the budget was never served";

  MemoryGate::Lease small = gate.Acquire(10);
  std::atomic<bool> large_served{false};
  std::promise<void> release_large;
  // The closure owns the future, so this thread keeps its lease until release_large is set and the
  // main thread can look at the gate while 150 are lent.
  std::thread large([&, released = release_large.get_future()] {
    MemoryGate::Lease lease = gate.Acquire(150);
    large_served = true;
    released.wait();
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_FALSE(large_served);
  small.Release();
  if (!Eventually([&] { return large_served.load(); })) {
    gate.SetBudget(1000);
    release_large.set_value();
    large.join();
    FAIL() << "a request above the budget was not served once nothing was held";
  }

  // While it runs nobody else gets in, however small.
  std::atomic<bool> tiny_served{false};
  std::thread tiny([&] {
    MemoryGate::Lease lease = gate.Acquire(1);
    tiny_served = true;
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_FALSE(tiny_served);
  release_large.set_value();
  large.join();
  tiny.join();
  EXPECT_TRUE(tiny_served);
  // The peak is the largest sum lent at one time: the 150 ran alone, so neither the 10 before it
  // nor the 1 after it adds to it.
  EXPECT_EQ(gate.Peak(), 150u);
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(MemoryGate, RaisingTheBudgetWakesWaiters) {
  MemoryGate gate(10);
  MemoryGate::Lease held = gate.Acquire(5);
  std::thread waiter([&] { MemoryGate::Lease lease = gate.Acquire(10); });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  // 5 + 10 fits exactly into 15. Nothing is released in between, so the join below returns only if
  // SetBudget itself wakes the waiter.
  gate.SetBudget(15);
  waiter.join();
  EXPECT_EQ(gate.Budget(), 15u);
  EXPECT_EQ(gate.InUse(), 5u);
}

TEST(MemoryGate, LeaseGivesItsAmountBackExactlyOnce) {
  MemoryGate gate(100);
  MemoryGate::Lease a = gate.Acquire(30);
  MemoryGate::Lease b = std::move(a);
  // The moved-from lease reads 0, so its end has nothing to give back and the 30 are subtracted
  // only once.
  EXPECT_EQ(a.Amount(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(gate.InUse(), 30u);
  MemoryGate::Lease c = gate.Acquire(20);
  c = std::move(b);  // gives back c's 20, takes over b's 30
  EXPECT_EQ(gate.InUse(), 30u);
  c.Release();
  c.Release();
  EXPECT_EQ(gate.InUse(), 0u);
  // Until here the peak was 50, from the moment when 30 and 20 were lent together.
  gate.ResetPeak();
  EXPECT_EQ(gate.Peak(), 0u);
}

// A caller whose client has gone stops waiting: it gets nothing, and the
// callers behind it are served as if it had never queued.
TEST(MemoryGate, ACallerThatGivesUpLeavesTheLine) {
  MemoryGate gate(100);
  MemoryGate::Lease holder = gate.Acquire(100);
  std::atomic<bool> gone{false};
  auto waiting = std::async(std::launch::async, [&] {
    return gate.AcquireUnless(
        60, [&] { return gone.load(); }, 1ms);
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  // Both waiters ask for 60, so this one could not be served if the first still held an amount: 60
  // + 60 is over 100.
  auto behind = std::async(std::launch::async, [&] { return gate.Acquire(60); });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 2; }));

  gone = true;
  // Fetched before holder releases, which shows that the caller left by giving up and not by being
  // served.
  std::optional<MemoryGate::Lease> given_up = waiting.get();
  EXPECT_FALSE(given_up.has_value());
  EXPECT_EQ(gate.Waiting(), 1u);
  holder.Release();
  MemoryGate::Lease served = behind.get();
  EXPECT_EQ(served.Amount(), 60u);
  EXPECT_EQ(gate.InUse(), 60u);
}

// The same for one that gives up behind another waiter: the line skips it.
TEST(MemoryGate, AWaiterThatLeavesFromTheMiddleIsSkipped) {
  MemoryGate gate(100);
  MemoryGate::Lease holder = gate.Acquire(100);
  auto first = std::async(std::launch::async, [&] { return gate.Acquire(50); });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  std::atomic<bool> gone{false};
  auto middle = std::async(std::launch::async, [&] {
    return gate.AcquireUnless(
        50, [&] { return gone.load(); }, 1ms);
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 2; }));
  auto last = std::async(std::launch::async, [&] { return gate.Acquire(50); });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 3; }));
  gone = true;
  EXPECT_FALSE(middle.get().has_value());
  EXPECT_EQ(gate.Waiting(), 2u);
  // The freed 100 is just enough for the two requests of 50 that are left.
  holder.Release();
  MemoryGate::Lease a = first.get();
  MemoryGate::Lease b = last.get();
  EXPECT_EQ(gate.InUse(), 100u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

}  // namespace
}  // namespace qor99::crypto
