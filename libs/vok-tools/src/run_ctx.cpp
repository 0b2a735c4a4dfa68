// The builders of the run context and the request for atomic publication.
#include "vok_tools/run_ctx.hpp"

#include <utility>

namespace vok_tools {

// Like the other builders, callable only on an rvalue: it sets its part in place, then moves the
// whole context into the result. A named context needs std::move, and the caller must go on with
// the returned one.
RunCtx RunCtx::with_workspace(std::filesystem::path folder) && {
  workspace = std::move(folder);
  return std::move(*this);
}

// Both parts are replaced together, so passing no work item or an empty list clears what was set
// before.
RunCtx RunCtx::with_work(std::optional<std::string> work_item,
                         std::vector<std::string> continued) && {
  work = std::move(work_item);
  continuing = std::move(continued);
  return std::move(*this);
}

RunCtx RunCtx::with_invocation(std::string invocation_id) && {
  invocation = std::move(invocation_id);
  return std::move(*this);
}

RunCtx RunCtx::with_project(std::string project_id) && {
  project = std::move(project_id);
  return std::move(*this);
}

RunCtx RunCtx::with_commit_fence(std::shared_ptr<CommitFence> fence) && {
  commit_fence = std::move(fence);
  return std::move(*this);
}

// A null intent makes request_atomic_publication fail.
RunCtx RunCtx::with_atomic_publication(std::shared_ptr<AtomicPublicationIntent> intent) && {
  atomic_publication = std::move(intent);
  return std::move(*this);
}

RunCtx RunCtx::with_reports(std::function<void(std::string_view)> sink) && {
  reports = std::move(sink);
  return std::move(*this);
}

// Can be const because the request changes the intent behind the pointer, which copies of this
// context share.
Status RunCtx::request_atomic_publication() const {
  if (!atomic_publication)
    return std::unexpected(AdapterError::Tool{"Atomic publication is unavailable"});
  atomic_publication->request();
  return {};
}

}  // namespace vok_tools
