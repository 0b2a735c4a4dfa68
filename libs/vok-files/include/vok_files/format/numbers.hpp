// The two number readers of the office formats' attribute and value texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vok_files::format {

// A decimal floating-point number as files write values: an optional sign, digits, a
// fraction, an exponent, or inf, infinity, nan in any letter case; nothing else around it.
std::optional<double> parse_double(std::string_view text);
// An unsigned 32-bit decimal number, one leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace vok_files::format
