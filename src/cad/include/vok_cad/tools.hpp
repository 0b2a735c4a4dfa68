// CadTools: the tool through which agents use CAD, adapter "cad" with these actions in this
// order: "cad.prepare" (set the CAD environment up; asked every time), "cad.build" (run a
// model's parametric FreeCAD source in the sandbox and publish the checked solid as a new
// revision; may run without asking in the automatic mode), "cad.draw" (a building version 1
// description into dimensioned PDF sheets, published the same way) and "cad.remove" (asked
// every time). Every failure reaches
// the model as the tool error with its message alone.
//
// A build, in order: ready, the name and input checks, a project folder, the lease (waiting
// for this process's other CAD work), ready again, recovery of an interrupted publication,
// cad-jobs made anew, the generation program on the untrusted source in one stage, only
// generated.step (16 MiB) and parameters.json (16 KiB) copied into a second stage as regular
// files reached without links, the export program there, then the publication.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_cad/cad.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_cad {

class CadTools final : public vok_tools::Adapter {
 public:
  explicit CadTools(std::shared_ptr<Cad> cad) : cad_(std::move(cad)) {}

  std::string name() override { return "cad"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::optional<std::string> summary() override;

 private:
  std::shared_ptr<Cad> cad_;
};

// The build and the drawing themselves, for the adapter and the tests.
Result<vok_tools::ActionOutput> build(Cad& cad, const vok_tools::Value& input,
                                      const std::optional<std::filesystem::path>& project,
                                      const vok_os::sync::CancelToken& cancel);
Result<vok_tools::ActionOutput> draw(Cad& cad, const vok_tools::Value& input,
                                     const std::optional<std::filesystem::path>& project,
                                     const vok_os::sync::CancelToken& cancel);

}  // namespace vok_cad
