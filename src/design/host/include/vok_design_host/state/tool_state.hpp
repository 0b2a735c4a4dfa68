// What the design host calls read of the design tool's shared state: the engine the tool source
// was bound to, why the tool cannot work in this process, and the last failure of the source's
// catalog decision. The calls only read it, afresh on every call, so a source bound or marked
// unavailable later is seen by the next call.
//
// `state_of` reads the agents' design tool source (vok_design_tools), which is bound to the
// engine and marked unavailable at start and whose catalog decisions record the failure.
//
// Threads: every member may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"

namespace vok_design_tools {
class DesignSource;
}  // namespace vok_design_tools

namespace vok_design_host {

using Engine = vok_design::core_source::Engine;

// A recorded catalog failure: the project it was met for and its message.
struct CatalogFailure {
  std::string project;
  std::string message;
};

class ToolState {
 public:
  virtual ~ToolState() = default;
  // The engine the source was bound to, while it still exists; none before the binding and
  // once the engine is gone.
  virtual std::shared_ptr<const Engine> engine() const = 0;
  // Why the design tool cannot work in this process; none while nothing was recorded.
  virtual std::optional<std::string> unavailable() const = 0;
  // The last failure of the catalog decision; none after a decision that succeeded.
  virtual std::optional<CatalogFailure> failure() const = 0;
  // Stops the legacy agent turns of `source`'s project whose owner is gone: how many.
  virtual vok_design::Result<std::uint64_t> recover(
      const vok_design::core_source::CoreSource& source) const = 0;
};

// The state of the agents' design tool source, which the calls share with it.
std::shared_ptr<const ToolState> state_of(vok_design_tools::DesignSource source);

}  // namespace vok_design_host
