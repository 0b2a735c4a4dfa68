// The labels of schedule times as a person reads them: in the system's time zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vok_orchestrate::schedule {

// The kind of the stored schedule records.
inline constexpr std::string_view kScheduleKind = "orch_schedule";

// `at_ms` (milliseconds since the Unix epoch) as "YYYY-MM-DD HH:MM:SS" in the system's time
// zone.
std::string local_label(std::uint64_t at_ms);

}  // namespace vok_orchestrate::schedule
