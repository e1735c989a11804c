// Waiting for a condition in a test: the one place where a test sleeps, in
// short steps between looks at the condition, up to a generous limit.
#pragma once

#include <chrono>
#include <thread>

namespace qor99::testing {

// Looks at `condition` every `interval` until it holds (true) or `limit` has
// passed (false, after one last look).
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return condition();
}

}  // namespace qor99::testing
