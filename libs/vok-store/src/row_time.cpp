// The RFC 3339 time text of store rows (see row_time.hpp).
#include "row_time.hpp"

#include <fmt/format.h>

namespace vok_store {

StoreResult<std::string> row_time(const vok_core::time::DateTime& t) {
  // The formatter checks the range and writes "YYYY-MM-DDTHH:MM:SS" first; the fraction is
  // then written at its full width.
  std::string text = VOK_TRY(vok_core::time::format_rfc3339(t.with_offset(0)));
  text.resize(19);
  text += fmt::format(".{:09}Z", t.nanos);
  return text;
}

}  // namespace vok_store
