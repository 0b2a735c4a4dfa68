// The pictures a task is given when it is made: only with a message the person sends from
// outside, never on a group turn, a reply, a report or tracked work, each read once from the
// folder the agent works in. Every road that makes a task (admission, delegation, a direct
// submission) takes its pictures here.
#pragma once

#include <string_view>
#include <vector>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_image.hpp"

namespace vok_store {
class Store;
}

namespace vok_orchestrate::spec {
struct TaskSpec;
}

namespace vok_orchestrate::record {

struct Origin;

// The pictures of `spec`, read from the folder `scope` works in (its own workspace, else its
// project's, as vok_runtime::workspace::workspace_dir finds it). Refused (NotAllowed) "pictures
// go only with a message the person sends" from any other sender or kind of task, or with the
// picture's own reason; a folder that cannot be found is the runtime's error.
Result<std::vector<TaskImage>> task_pictures(const vok_store::Store& store,
                                             const spec::TaskSpec& spec, const Origin& origin,
                                             std::string_view scope);

}  // namespace vok_orchestrate::record
