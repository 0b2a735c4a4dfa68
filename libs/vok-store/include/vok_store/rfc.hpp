// The time text of every store row: `rfc` writes a date-time as RFC 3339 in UTC (suffix
// "Z", a fraction of the second only when it is not zero), whatever offset it carries. A
// time that cannot be written in that form (a year outside 0 to 9999) gives the empty text
// rather than failing the write.
#pragma once

#include <string>

#include "vok_core/time/date_time.hpp"

namespace vok_store {

std::string rfc(const vok_core::time::DateTime& t);

}  // namespace vok_store
