// Opening a project's publication (publication_port.hpp): the point form or the legacy one, as
// the project's format record says.
#include "ports/publication_port.hpp"

namespace vok_design_host::calls {

Result<std::unique_ptr<const Publication>> publication_of(const ToolState& state,
                                                          CoreSource source) {
  if (VOK_TRY(source.records().uses_v2())) return point_publication(std::move(source));
  return legacy_publication(state, std::move(source));
}

Result<std::unique_ptr<const Publication>> open_publication(
    const ToolState& state, const std::shared_ptr<const Engine>& engine, std::string_view project) {
  return publication_of(state, VOK_TRY(open_source(engine, project)));
}

}  // namespace vok_design_host::calls
