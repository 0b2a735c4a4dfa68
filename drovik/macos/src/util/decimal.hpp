// Decimal numbers written with digits only, as process tokens and window ids write them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace drovik_macos::util {

// At least one digit and nothing else; the value when it fits T.
template <class T>
std::optional<T> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace drovik_macos::util
