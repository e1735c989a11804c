#include "http/connection_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor99::http {
namespace {

using namespace std::chrono_literals;

// A connection stand-in: remembers the evictions asked of it, and closes
// (gives its slot back) when its slot agrees, as a connection's strand does.
class FakeConnection final : public Evictable, public std::enable_shared_from_this<FakeConnection> {
 public:
  static std::shared_ptr<FakeConnection> Admitted(ConnectionCounts& counts,
                                                  const std::string& address) {
    std::unique_ptr<ConnectionCounts::Slot> slot = counts.Admit(address);
    if (!slot) return nullptr;
    auto connection = std::make_shared<FakeConnection>();
    slot->Attach(connection);
    connection->slot_ = std::move(slot);
    return connection;
  }

  void Evict() override { asked_ = true; }
  bool Asked() const { return asked_; }
  // Runs the eviction on "its strand": closes when the slot agrees.
  bool RunEviction() {
    asked_ = false;
    if (!slot_->TakeEviction()) return false;
    slot_.reset();
    return true;
  }
  bool Open() const { return slot_ != nullptr; }
  ConnectionCounts::Slot& Slot() { return *slot_; }
  void Close() { slot_.reset(); }

 private:
  std::unique_ptr<ConnectionCounts::Slot> slot_;
  std::atomic<bool> asked_ = false;
};

ConnectionLimits capped(size_t connections, size_t per_address = 256) {
  ConnectionLimits limits;
  limits.connections = connections;
  limits.connections_per_address = per_address;
  return limits;
}

TEST(ConnectionCounts, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ConnectionCounts counts(capped(4));
  std::vector<std::shared_ptr<FakeConnection>> open;
  for (int i = 0; i < 4; ++i) open.push_back(FakeConnection::Admitted(counts, "10.0.0.1"));
  // Idle in the order 2, 0, 3; 1 stays busy (reading a request, say).
  for (int i : {2, 0, 3}) (void)open[i]->Slot().Idle();

  for (int expected : {2, 0, 3}) {
    auto admitted = FakeConnection::Admitted(counts, "10.0.0.2");
    ASSERT_NE(admitted, nullptr) << expected;
    for (int i = 0; i < 4; ++i) {
      if (open[i]->Open()) {
        EXPECT_EQ(open[i]->Asked(), i == expected) << i;
      }
    }
    // Admitted at once: one over the cap until the victim closes.
    EXPECT_EQ(counts.Open(), 5u);
    ASSERT_TRUE(open[expected]->RunEviction());
    EXPECT_EQ(counts.Open(), 4u);
    open.push_back(admitted);  // busy: never picked below
  }
  // Nobody idle: a new connection is refused, and the busy one was never asked.
  EXPECT_EQ(FakeConnection::Admitted(counts, "10.0.0.2"), nullptr);
  EXPECT_FALSE(open[1]->Asked());
  EXPECT_EQ(counts.Open(), 4u);
  // A place freed is taken again.
  open[1]->Close();
  EXPECT_NE(FakeConnection::Admitted(counts, "10.0.0.2"), nullptr);
}

TEST(ConnectionCounts, TheCapPerAddressRefusesEvenWithIdleConnections) {
  ConnectionCounts counts(capped(3, 2));
  auto first = FakeConnection::Admitted(counts, "10.0.0.1");
  auto second = FakeConnection::Admitted(counts, "10.0.0.1");
  (void)first->Slot().Idle();
  (void)second->Slot().Idle();
  EXPECT_EQ(FakeConnection::Admitted(counts, "10.0.0.1"), nullptr);
  EXPECT_FALSE(first->Asked());
  // Another address takes the last place, then makes room by eviction.
  auto other = FakeConnection::Admitted(counts, "10.0.0.2");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(first->Asked());
  ASSERT_NE(FakeConnection::Admitted(counts, "10.0.0.3"), nullptr);
  EXPECT_TRUE(first->Asked());
}

TEST(ConnectionCounts, AVictimThatBecameBusyPassesTheEvictionOn) {
  ConnectionCounts counts(capped(3));
  auto a = FakeConnection::Admitted(counts, "10.0.0.1");
  auto b = FakeConnection::Admitted(counts, "10.0.0.1");
  auto c = FakeConnection::Admitted(counts, "10.0.0.1");
  (void)a->Slot().Idle();
  (void)b->Slot().Idle();
  auto d = FakeConnection::Admitted(counts, "10.0.0.2");
  ASSERT_TRUE(a->Asked());
  // Bytes arrived before the eviction ran: a stays, b is asked instead.
  a->Slot().Busy();
  EXPECT_TRUE(b->Asked());
  EXPECT_FALSE(a->RunEviction());
  EXPECT_TRUE(a->Open());
  ASSERT_TRUE(b->RunEviction());
  EXPECT_EQ(counts.Open(), 3u);

  // The same with nobody else idle: the count stays over the cap, and the
  // next admission closes an idle connection to come back to it but is
  // refused itself.
  (void)a->Slot().Idle();
  auto e = FakeConnection::Admitted(counts, "10.0.0.2");
  ASSERT_NE(e, nullptr);
  a->Slot().Busy();
  EXPECT_FALSE(a->RunEviction());
  EXPECT_EQ(counts.Open(), 4u);
  (void)a->Slot().Idle();
  EXPECT_EQ(FakeConnection::Admitted(counts, "10.0.0.2"), nullptr);
  ASSERT_TRUE(a->RunEviction());
  EXPECT_EQ(counts.Open(), 3u);
  EXPECT_EQ(FakeConnection::Admitted(counts, "10.0.0.2"), nullptr);
  c->Close();
  EXPECT_NE(FakeConnection::Admitted(counts, "10.0.0.2"), nullptr);
}

TEST(ConnectionCounts, AVictimClosedByItsTimeOutFreesItsPlaceOnce) {
  ConnectionCounts counts(capped(2));
  auto a = FakeConnection::Admitted(counts, "10.0.0.1");
  auto b = FakeConnection::Admitted(counts, "10.0.0.1");
  (void)a->Slot().Idle();
  auto c = FakeConnection::Admitted(counts, "10.0.0.1");
  ASSERT_TRUE(a->Asked());
  a->Close();  // its idle time-out ran before the eviction
  EXPECT_EQ(counts.Open(), 2u);
  EXPECT_EQ(FakeConnection::Admitted(counts, "10.0.0.1"), nullptr);
}

TEST(ConnectionCounts, IdleTimeOutShortensAboveThreeQuartersOfTheCap) {
  ConnectionLimits limits = capped(8);
  limits.idle_timeout = 120s;
  limits.idle_timeout_under_pressure = 5s;
  ConnectionCounts counts(limits);
  std::vector<std::shared_ptr<FakeConnection>> open;
  for (size_t n = 1; n <= 8; ++n) {
    open.push_back(FakeConnection::Admitted(counts, "10.0.0.1"));
    EXPECT_EQ(open.back()->Slot().Idle(), n > 6 ? 5s : 120s) << n;
  }
}

TEST(ConnectionCounts, DrainedIsCalledWhenTheCountHalvesFromItsPeak) {
  int drained = 0;
  ConnectionCounts counts(capped(1000), [&] { ++drained; });
  std::vector<std::shared_ptr<FakeConnection>> open;
  for (size_t i = 0; i < ConnectionCounts::kDrainedPeak; ++i)
    open.push_back(FakeConnection::Admitted(counts, "10.0.0." + std::to_string(i % 100)));
  while (open.size() > ConnectionCounts::kDrainedPeak / 2 + 1) open.pop_back();
  EXPECT_EQ(drained, 0);
  open.pop_back();
  EXPECT_EQ(drained, 1);
  // The peak starts again from there: below the smallest peak, never again.
  open.clear();
  EXPECT_EQ(drained, 1);
}

// Connections on many threads becoming idle and busy while new ones arrive
// and evictions run: the count comes back to what is open.
TEST(ConnectionCounts, CountsStayRightUnderConcurrentEvictions) {
  ConnectionCounts counts(capped(16));
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<FakeConnection>> mine;
      for (int round = 0; round < 2000; ++round) {
        if (auto connection = FakeConnection::Admitted(counts, "10.0.0." + std::to_string(t))) {
          ++admitted;
          mine.push_back(connection);
        }
        for (auto& connection : mine) {
          if (!connection->Open()) continue;
          if (connection->Asked()) {
            (void)connection->RunEviction();
          } else if ((round + t) % 3 == 0) {
            (void)connection->Slot().Idle();
          } else {
            connection->Slot().Busy();
          }
        }
        std::erase_if(mine, [](const auto& connection) { return !connection->Open(); });
        if (mine.size() > 8) mine.erase(mine.begin());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(admitted.load(), 16);
  EXPECT_EQ(counts.Open(), 0u);
}

}  // namespace
}  // namespace qor99::http
