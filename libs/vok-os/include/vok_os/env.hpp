// Reading the environment the way every setting of the system does: a variable that is
// unset or not valid UTF-8 counts as unset (an empty one is set); numbers are unsigned
// decimal integers with an optional leading "+" and nothing else.
//
// Settings are read once, where a program or a facade is composed, through `Vars`: the
// process's environment, or a given set of variables (a test's, which then needs no list
// of variables to clear). Settings travel down from there as values.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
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

// The variables settings are read from.
class Vars {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // The process's environment, read when a variable is asked for.
  static Vars process();
  // Only `values`; every other variable reads as unset.
  static Vars of(Map values);

  // The variable's value; none when unset or not valid UTF-8.
  std::optional<std::string> get(std::string_view name) const;
  // The value as `parse_unsigned` reads it, fitting in T; none when unset or not a number.
  template <class T>
  std::optional<T> unsigned_var(std::string_view name) const {
    auto v = get(name);
    if (!v) return std::nullopt;
    auto n = parse_unsigned(*v, std::numeric_limits<T>::max());
    if (!n) return std::nullopt;
    return static_cast<T>(*n);
  }

 private:
  std::optional<Map> given_;  // none: the process's environment
};

}  // namespace vok_os::env
