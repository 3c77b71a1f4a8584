// Duration text in the shortest form with a unit: "0s", "850ns", "12.5µs",
// "1.234567ms", "2.5s", "1m30s", "20m0s", "1h0m5.25s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

std::string FormatDuration(int64_t nanoseconds);

template <typename Rep, typename Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

}  // namespace base
