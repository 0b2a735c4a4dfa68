// The orchestrator core by name only (inner.hpp): for a header that takes the core by
// reference, keeps a handle on it or names its tables, without the whole core's headers.
#pragma once

#include <memory>

namespace vok_orchestrate::core {

class Inner;
// The handle callers and task drivers hold on a project's core.
using Handle = std::shared_ptr<Inner>;
// The agents' and tasks' live entries, behind the core's state mutex (live_table.hpp).
class LiveTable;

}  // namespace vok_orchestrate::core
