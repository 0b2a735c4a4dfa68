// The tools an engine offers at one moment, computed afresh for every call: the registry's
// adapters, then the plug-ins', then the tool sources', the first supplier of a name winning,
// and no namespace that a tool source reserves while something else claims it (such a
// namespace is offered by nobody and listed as a conflict).
//
// Thread safety: every function may be called from any thread on a shared engine or its views.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_runtime/engine/engine.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::engine {

// The tools offered at one moment: the registry, and the names blocked because a tool source
// reserves them while something else claims them (ascending, without repeats).
struct ToolSnapshot {
  Registry registry;
  std::vector<std::string> conflicts;
};

ToolSnapshot source_snapshot(const Engine& engine, std::optional<std::string_view> project);
// The registry of the snapshot without a project.
Registry tools(const Engine& engine);
// The registry of the snapshot for `project`; empty (no source asked) when the engine is
// scoped to another project.
Registry tools_for(const Engine& engine, std::string_view project);
std::vector<std::string> source_conflicts_for(const Engine& engine,
                                              std::optional<std::string_view> project);

}  // namespace vok_runtime::engine
