// Wall-clock readings in the units the program stores and compares.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Unix time in milliseconds.
inline std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unix time in whole seconds.
inline std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace base
