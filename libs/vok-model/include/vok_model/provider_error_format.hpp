// fmt's formatter for ProviderError: formats its display text. Kept out of
// provider_error.hpp so that the many headers naming the error do not pull in fmt; a source
// that formats a ProviderError with fmt (or logs one) includes this header.
#pragma once

#include <string_view>

#include <fmt/core.h>

#include "vok_model/provider_error.hpp"

template <>
struct fmt::formatter<vok_model::ProviderError> : fmt::formatter<std::string_view> {
  auto format(const vok_model::ProviderError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
