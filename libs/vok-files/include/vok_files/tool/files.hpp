// The agents' tool for project files, "files": files.list, files.read, files.search (looking,
// risk "read") and files.write, files.edit (changing, risk "mutate", so the engine asks for
// approval). Every path is resolved inside the run's project folder (the run context's
// workspace) by file access (access.hpp); nothing else is touched. A change answers the new
// file as a produced artifact and, when a file was replaced, its pre-change copy (the bytes
// the change read and replaced), so the change can be undone. Searches and listings walk
// folders through descriptors and never follow a link.
//
// The tool keeps no state: runs may proceed at once on any threads; concurrent writers to one
// file are kept apart by the version check of file access alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_runtime/distill/distiller.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_files::tool {

class Files final : public vok_tools::Adapter {
 public:
  std::string name() override { return "files"; }
  // files.list, files.read, files.search, files.write, files.edit.
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
};

// The row-grid schema (rows of scalar values), with a description when given.
vok_tools::Value rows_schema(std::optional<std::string_view> description);
// The schema of one edit: eleven closed alternatives.
vok_tools::Value edit_schema();

// The short text the turn loop keeps of a files result, and the paths it names.
vok_runtime::distill::Distiller distill();

}  // namespace vok_files::tool
