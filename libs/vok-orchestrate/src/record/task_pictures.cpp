// A new task's pictures (task_pictures.hpp).
#include "vok_orchestrate/record/task_pictures.hpp"

#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::record {

Result<std::vector<TaskImage>> task_pictures(const vok_store::Store& store,
                                             const spec::TaskSpec& spec, const Origin& origin,
                                             std::string_view scope) {
  if (spec.images.empty()) return std::vector<TaskImage>();
  if (!origin.is_external() || !spec.person || spec.group_turn || spec.reply || spec.report_to ||
      spec.work)
    return std::unexpected(
        OrchError::not_allowed("pictures go only with a message the person sends"));
  // The folder the agent works in, as its turn reads the pictures from it again: its own, else
  // its project's (a project's folder need not be set to be there).
  auto folder = vok_runtime::workspace::workspace_dir(store, scope);
  if (!folder) return std::unexpected(OrchError(std::move(folder).error()));
  auto admitted = admit_images(*folder, spec.images);
  if (!admitted) return std::unexpected(OrchError::not_allowed(admitted.error().message()));
  return std::move(*admitted);
}

}  // namespace vok_orchestrate::record
