// Times in the shared database are wall-clock times (the instances'
// monotonic clocks differ): microseconds since the epoch, converted from and
// to a steady clock at the moment of the call.
#pragma once

#include <chrono>
#include <cstdint>

namespace qor99::database {

inline int64_t ToWallMicros(std::chrono::steady_clock::time_point time) {
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        time - std::chrono::steady_clock::now());
  return std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
}

inline std::chrono::steady_clock::time_point FromWallMicros(int64_t microseconds) {
  const std::chrono::system_clock::time_point wall{std::chrono::microseconds(microseconds)};
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             wall - std::chrono::system_clock::now());
}

}  // namespace qor99::database
