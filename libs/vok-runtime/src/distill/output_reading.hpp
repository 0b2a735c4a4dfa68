// Lenient reading of a call's output members for the summaries of the distill area. A
// member is present when the output is an object holding it, whatever its value; a text
// reads as empty unless it is a JSON string; a count is a non-negative integer; a signed
// number an integer that fits 64 signed bits.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/value.hpp"

namespace vok_runtime::distill {

inline const vok_core::json::Value* member(const vok_core::json::Value& output,
                                           std::string_view key) {
  if (!output.is_object()) return nullptr;
  const auto it = output.find(key);
  return it == output.end() ? nullptr : &*it;
}

inline std::string text_member(const vok_core::json::Value& output, std::string_view key) {
  const auto* v = member(output, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline std::optional<std::uint64_t> count_member(const vok_core::json::Value& output,
                                                 std::string_view key) {
  const auto* v = member(output, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

inline std::uint64_t count_member(const vok_core::json::Value& output, std::string_view key,
                                  std::uint64_t fallback) {
  return count_member(output, key).value_or(fallback);
}

inline std::optional<std::int64_t> signed_member(const vok_core::json::Value& output,
                                                 std::string_view key) {
  const auto* v = member(output, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vok_runtime::distill
