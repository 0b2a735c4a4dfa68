// The two `design` tools the source hands out, one per project by its catalog mode: the
// legacy adapter (list, read, read text, propose) and the point adapter (create, list, read,
// read text, propose, prepare a built-in font, inspect and export HTML). Both are handles to
// the source's shared state and hold nothing else.
//
// Every run first checks, in this order: a project in the run context ("Project context is
// unavailable"), the project's record source and the engine (their messages), and that no
// other tool claims the "design" namespace for the project ("Design tool namespace is
// unavailable"); the legacy adapter then requires a catalog mode other than none ("Design
// Studio is disabled"). Only then is the action name looked at (UnknownAction). A malformed
// member of the input is BadInput naming the action; every other failure is a tool error
// with the text unchanged. No action changes an existing design: edits become proposals the
// person keeps or discards.
//
// Thread safety: as every adapter, shareable and callable from any thread; `run` blocks on
// the record store and files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_tools/adapter.hpp"

namespace vok_design_tools {

struct SourceState;

// The tool's one-line summary, both adapters'.
inline constexpr std::string_view kSummary =
    "design responsive websites, mobile screens and banners with reusable components and "
    "reviewed edits";

// What both adapters are: the tool "design" over the shared state, with the tool's summary,
// ready whenever asked, its actions from a list made once.
class DesignTool : public vok_tools::Adapter {
 public:
  explicit DesignTool(std::shared_ptr<SourceState> state) : state_(std::move(state)) {}

  std::string name() override;
  std::vector<vok_tools::ActionDescriptor> actions() override;
  std::optional<std::string> summary() override;

 protected:
  std::shared_ptr<SourceState> state_;
};

class DesignAdapter final : public DesignTool {
 public:
  using DesignTool::DesignTool;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  vok_tools::ActionList action_list() override;
};

class PointDesignAdapter final : public DesignTool {
 public:
  using DesignTool::DesignTool;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  vok_tools::ActionList action_list() override;
};

}  // namespace vok_design_tools
