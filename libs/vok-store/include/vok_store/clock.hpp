// Where a store handle takes the current time from for the times it writes (the update
// times of rows and events, the times of project memories): the system clock, unless the
// handle was opened with another. Tests give a clock they move by hand, so a test of "the
// second write is newer" needs no sleep.
#pragma once

#include <functional>

#include "vok_core/time/date_time.hpp"

namespace vok_store {

using Clock = std::function<vok_core::time::DateTime()>;

}  // namespace vok_store
