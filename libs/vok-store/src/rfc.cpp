// The RFC 3339 time text of store rows (see rfc.hpp).
#include "vok_store/rfc.hpp"

namespace vok_store {

std::string rfc(const vok_core::time::DateTime& t) {
  // Always in UTC: time columns are compared and sorted as text, which only orders
  // instants correctly when they share one offset.
  auto text = vok_core::time::format_rfc3339(t.with_offset(0));
  return text ? std::move(*text) : std::string();
}

}  // namespace vok_store
