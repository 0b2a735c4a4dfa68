// fmt's formatters for CoreError and json::Error: each formats its display text. Kept out of
// error.hpp so that the headers naming these errors (every component's error wraps one) do
// not pull in fmt; a source that formats either error with fmt (or logs one) includes this
// header.
#pragma once

#include <string_view>

#include <fmt/core.h>

#include "vok_core/error.hpp"
#include "vok_core/json/error.hpp"

template <>
struct fmt::formatter<vok_core::CoreError> : fmt::formatter<std::string_view> {
  auto format(const vok_core::CoreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<vok_core::json::Error> : fmt::formatter<std::string_view> {
  auto format(const vok_core::json::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
