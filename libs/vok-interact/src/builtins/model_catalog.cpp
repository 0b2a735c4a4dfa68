// The model catalog's part of /model: one field per back end the person can choose from.
#include <fmt/format.h>

#include "controls.hpp"

namespace vok_interact::builtins::model_catalog {

std::string backend_value(const vok_model::catalog::Backend& backend) {
  if (backend.ready)
    return ::fmt::format("{} · /model {}:{}", backend.detail, backend.provider,
                         backend.models.empty() ? std::string() : backend.models.front());
  if (backend.fix) return ::fmt::format("{} · run `{}`", backend.detail, *backend.fix);
  return backend.detail;
}

void add_fields(vok_turn::report::Report& report,
                const std::vector<vok_model::catalog::Backend>& backends) {
  for (const auto& b : backends) report.field(b.label, backend_value(b));
}

}  // namespace vok_interact::builtins::model_catalog
