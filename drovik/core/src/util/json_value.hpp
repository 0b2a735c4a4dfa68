// The JSON value of a record the engine reports in error details, traces and results. Texts
// from the platform may hold ill-formed UTF-8; they are written with U+FFFD in place of each
// ill-formed sequence rather than failing the report.
#pragma once

#include <algorithm>
#include <cstdint>

#include "vok_core/json/to_value.hpp"

namespace drovik_core::detail {

template <class T>
vok_core::json::Value to_json_value(const T& v) {
  auto r = vok_core::json::to_value(v, vok_core::json::InvalidUtf8::replace);
  return r ? std::move(*r) : vok_core::json::Value();
}

// The codec of a one-byte count (depths, hit-test counts), written as an integer; a larger
// number reads as 255.
struct U8Codec {
  static vok_core::json::Status write(vok_core::json::Writer& w, std::uint8_t v) {
    return w.u64(v);
  }
  static vok_core::json::Status read(const vok_core::json::In& in, std::uint8_t& out) {
    std::uint64_t v = 0;
    VOK_TRY(vok_core::json::read(in, v));
    out = static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255));
    return {};
  }
};

}  // namespace drovik_core::detail
