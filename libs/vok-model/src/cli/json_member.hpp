// Looking members up in the JSON values the command-line agents send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vok_model::cli::detail {

// The member `key` of an object; null for a missing one or a value that is no object.
inline const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& v,
                                                 std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member's text, when it is one.
inline std::optional<std::string> json_text(const nlohmann::ordered_json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A token count: a non-negative integer's low 32 bits; anything else counts 0.
inline std::uint32_t json_count(const nlohmann::ordered_json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  }
  return 0;
}

}  // namespace vok_model::cli::detail
