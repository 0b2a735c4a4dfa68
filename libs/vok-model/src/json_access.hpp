// Tolerant reading of vendor answers: a missing member, a non-object or a value of the
// wrong type reads as absent, never as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vok_core/json/doc.hpp"

namespace vok_model::jsonx {

using Value = vok_core::json::Value;

inline const Value* at(const Value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}
inline const Value* at(const Value& v, std::string_view key) {
  return at(&v, key);
}

template <class... K>
const Value* path(const Value& v, K... keys) {
  const Value* p = &v;
  ((p = at(p, keys)), ...);
  return p;
}

inline std::optional<std::string_view> str(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

inline std::optional<std::uint64_t> count(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// The first element of a non-empty array, else null.
inline const Value* first(const Value* v) {
  if (!v || !v->is_array() || v->empty()) return nullptr;
  return &(*v)[0];
}

inline const Value& or_null(const Value* v) {
  static const Value null_value;
  return v ? *v : null_value;
}

}  // namespace vok_model::jsonx
