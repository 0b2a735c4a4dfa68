// The named character references of HTML, for the tokenizer's reference decoding.
#pragma once

#include <span>
#include <string_view>

namespace vok_design::html_import::detail {

struct NamedReference {
  std::string_view name;   // as written after "&", its ";" included where it has one
  std::string_view value;  // the replacement, UTF-8
};

// Sorted by name in byte order.
std::span<const NamedReference> named_references();

}  // namespace vok_design::html_import::detail
