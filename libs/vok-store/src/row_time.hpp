// The time text of every store row (the created_at, updated_at and at columns): RFC 3339
// in UTC, with the suffix "Z" and a fraction of the second only when it is not zero,
// whatever offset the time carries. Time columns are compared and sorted as text, which
// orders instants correctly only when they share one offset.
//
// A time that has no such text (a year outside 0 to 9999) is an error the write returns
// (Json, the codec's "cannot be formatted" error), never an empty column that would sort
// before every real time.
#pragma once

#include <string>

#include "vok_core/time/date_time.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

StoreResult<std::string> row_time(const vok_core::time::DateTime& t);

}  // namespace vok_store
