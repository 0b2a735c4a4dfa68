// Unsigned counts that stop at their type's largest value instead of wrapping, and
// differences that stop at 0. Token estimates, turn counters and usage sums use them: a
// wrapped count would read as small and undo the limit it feeds.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>

namespace vok_core {

// `n`, or the largest T when `n` does not fit.
template <std::unsigned_integral T>
constexpr T saturate(std::uint64_t n) {
  return static_cast<T>(std::min<std::uint64_t>(n, std::numeric_limits<T>::max()));
}

// `a + b`, or the largest T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<T>::max();
  return static_cast<T>(a > max - std::min(b, max) ? max : a + b);
}

// `a - b`, or 0 when `b` is larger.
template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? a - b : 0;
}

}  // namespace vok_core
