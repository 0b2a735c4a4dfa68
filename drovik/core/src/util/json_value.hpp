// The JSON value of a record the engine reports in error details, traces and results. Texts
// from the platform may hold ill-formed UTF-8; they are written with U+FFFD in place of each
// ill-formed sequence rather than failing the report.
#pragma once

#include "vok_core/json/to_value.hpp"

namespace drovik_core::detail {

template <class T>
vok_core::json::Value to_json_value(const T& v) {
  auto r = vok_core::json::to_value(v, vok_core::json::InvalidUtf8::replace);
  return r ? std::move(*r) : vok_core::json::Value();
}

// Adds or replaces `key` in an object value, making `target` an object when it is null.
inline void put(vok_core::json::Value& target, const char* key, vok_core::json::Value v) {
  target[key] = std::move(v);
}

}  // namespace drovik_core::detail
