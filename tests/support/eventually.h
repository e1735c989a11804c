// Test helper: waits for a condition instead of sleeping and then asserting.
//
// A test on a loaded CI machine cannot know how long a thread, a timer or a
// child process takes; it can only know what it expects to see. `Eventually`
// polls the condition until it holds or a generous deadline passes, so a slow
// machine costs time, never a wrong answer:
//
//   ASSERT_TRUE(test_support::Eventually([&] { return queue.size() == 3; }));
//
// This is the one place where a test sleeps: in short steps between looks.
#pragma once

#include <chrono>
#include <thread>

namespace qor99::test_support {

// The default deadline: long enough for the busiest CI machine.
inline constexpr std::chrono::seconds kEventuallyDeadline{60};

// True as soon as `condition()` holds, looking every `interval`; false when it
// still does not hold at the deadline (checked once more then).
template <class Condition>
bool Eventually(Condition condition,
                std::chrono::steady_clock::duration deadline = kEventuallyDeadline,
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return condition();
}

}  // namespace qor99::test_support
