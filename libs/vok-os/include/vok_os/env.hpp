// Reading the environment the way every setting of the system does: a variable that is
// unset or not valid UTF-8 counts as unset (an empty one is set); numbers are unsigned
// decimal integers with an optional leading "+" and nothing else.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vok_os::env {

// The variable's value; none when unset or not valid UTF-8.
std::optional<std::string> get(const char* name);
std::optional<std::string> get(const std::string& name);

// "+"? digits, fitting in `max`; none otherwise (also for the empty text).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

template <class T>
std::optional<T> unsigned_var(const char* name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto n = parse_unsigned(*v, std::numeric_limits<T>::max());
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

}  // namespace vok_os::env
