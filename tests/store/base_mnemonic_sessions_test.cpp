/*
 * Exercises an in-memory map from string keys to secret text whose entries are removed by timers.
 * Each test builds its own store over the fixture's TimerQueue, and time passes through
 * clock_.Advance alone, so expiry is checked at exact instants without sleeping. Pending() is read
 * beside Lookup() because timers and entries are counted apart: a replaced entry leaves its
 * earlier timer armed.
 */
#include "store/base_mnemonic_sessions.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qor99::store {
namespace {

using namespace std::chrono_literals;

// Sessions in memory, on a queue whose time moves only when the test moves it.
class MemoryBaseMnemonicSessionsTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Refers to clock_, which must stay declared above it because members are constructed in
  // declaration order.
  TimerQueue timers_{clock_};
};

TEST_F(MemoryBaseMnemonicSessionsTest, StoresReplacesAndLooksUpByKey) {
  MemoryBaseMnemonicSessions sessions(timers_);
  EXPECT_FALSE(sessions.Lookup("t1"));
  sessions.Store("t1", SecureString("one two three"));
  sessions.Store("", SecureString("header only"));
  ASSERT_TRUE(sessions.Lookup("t1"));
  EXPECT_EQ(sessions.Lookup("t1")->View(), "one two three");
  EXPECT_EQ(sessions.Lookup("")->View(), "header only");
  sessions.Store("t1", SecureString("replaced"));
  EXPECT_EQ(sessions.Lookup("t1")->View(), "replaced");
  EXPECT_FALSE(sessions.Lookup("t2"));
  // Three stores leave two keys: the second "t1" overwrote the first, and the empty string counts
  // as a key.
  EXPECT_EQ(sessions.Size(), 2u);
  // Each store arms its own timer.
  EXPECT_EQ(timers_.Pending(), 3u);
}

TEST_F(MemoryBaseMnemonicSessionsTest, EntriesGoWhenTheirLifetimeEnds) {
  MemoryBaseMnemonicSessions sessions(timers_);
  sessions.Store("t1", SecureString("words"));
  ASSERT_TRUE(clock_.Advance(BaseMnemonicSessions::kLifetime - 1s));
  EXPECT_TRUE(sessions.Lookup("t1"));
  ASSERT_TRUE(clock_.Advance(1s));
  EXPECT_FALSE(sessions.Lookup("t1"));
  EXPECT_EQ(sessions.Size(), 0u);
}

TEST_F(MemoryBaseMnemonicSessionsTest, StoringAgainDoesNotExtendTheFirstTimer) {
  MemoryBaseMnemonicSessions sessions(timers_);
  sessions.Store("t1", SecureString("first"));
  ASSERT_TRUE(clock_.Advance(20min));
  sessions.Store("t1", SecureString("second"));
  // This is 29:59 after the first store. Its timer fires at 30:00, the second one at 50:00.
  ASSERT_TRUE(clock_.Advance(10min - 1s));
  ASSERT_TRUE(sessions.Lookup("t1"));
  EXPECT_EQ(sessions.Lookup("t1")->View(), "second");
  // The first store's timer removes the second value; the second timer is
  // still armed then.
  ASSERT_TRUE(clock_.Advance(1s));
  EXPECT_FALSE(sessions.Lookup("t1"));
  EXPECT_EQ(timers_.Pending(), 1u);
  ASSERT_TRUE(clock_.Advance(20min));
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(MemoryBaseMnemonicSessionsTest, TimersOutlivingTheStoreAreHarmless) {
  {
    MemoryBaseMnemonicSessions sessions(timers_, 10s);
    sessions.Store("t1", SecureString("words"));
  }
  EXPECT_EQ(timers_.Pending(), 1u);
  ASSERT_TRUE(clock_.Advance(10s));
  EXPECT_EQ(timers_.Pending(), 0u);
}

}  // namespace
}  // namespace qor99::store
