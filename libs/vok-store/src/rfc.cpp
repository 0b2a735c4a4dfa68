// The RFC 3339 time text of store rows (see rfc.hpp).
#include "vok_store/rfc.hpp"

namespace vok_store {

std::string rfc(const vok_core::time::DateTime& t) {
  auto text = vok_core::time::format_rfc3339(t);
  return text ? std::move(*text) : std::string();
}

}  // namespace vok_store
