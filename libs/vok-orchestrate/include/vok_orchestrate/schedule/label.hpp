// The labels of schedule times as a person reads them (and, for its readers, the schedule
// records' kind).
#pragma once

#include <string_view>

#include "vok_core/schedule/when.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_orchestrate::schedule {

// The label of a time that belongs to no rule (the next retry of a task, say): the weekday
// and time in the computer's zone, with the date when it is more than six days away. The
// schedule rules' own (vok_core::schedule).
using vok_core::schedule::local_label;

}  // namespace vok_orchestrate::schedule
