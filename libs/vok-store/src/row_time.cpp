// The RFC 3339 time text of store rows (see row_time.hpp).
#include "row_time.hpp"

namespace vok_store {

StoreResult<std::string> row_time(const vok_core::time::DateTime& t) {
  return VOK_TRY(vok_core::time::format_rfc3339(t.with_offset(0)));
}

}  // namespace vok_store
