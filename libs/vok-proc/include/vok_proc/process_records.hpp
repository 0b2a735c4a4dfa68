// The field table of a process's record (processes.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it
// brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_proc/processes.hpp"

namespace vok_proc::records {

inline constexpr auto kInfo = vok_core::json::record<Info>(
    "struct Info", vok_core::json::field("id", &Info::id),
    vok_core::json::field("command", &Info::command),
    vok_core::json::field("project", &Info::project),
    vok_core::json::field("folder", &Info::folder), vok_core::json::field("state", &Info::state),
    vok_core::json::field("url", &Info::url).optional(),
    vok_core::json::field("code", &Info::code).optional(), vok_core::json::field("pid", &Info::pid),
    vok_core::json::field("started", &Info::started));

}  // namespace vok_proc::records
