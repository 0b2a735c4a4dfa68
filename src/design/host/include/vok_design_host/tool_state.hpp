// What the design host calls read of the design tool's shared state: the engine the tool source
// was bound to, why the tool cannot work in this process, and the last failure of the source's
// catalog decision. The calls only read it, afresh on every call, so a source bound or marked
// unavailable later is seen by the next call.
//
// `BoundState` is a state of its own for a program whose tool source keeps none: the engine
// and the reason are each set once.
//
// Threads: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"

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
};

class BoundState final : public ToolState {
 public:
  // "Design source is already bound" for a second binding.
  vok_design::Status bind(const std::shared_ptr<const Engine>& engine);
  // "Design availability was already set" for a second reason.
  vok_design::Status mark_unavailable(std::string reason);
  // Records (or, with none, clears) the catalog decision's failure.
  void record_failure(std::optional<CatalogFailure> failure);

  std::shared_ptr<const Engine> engine() const override;
  std::optional<std::string> unavailable() const override;
  std::optional<CatalogFailure> failure() const override;

 private:
  mutable std::mutex mutex_;
  bool bound_ = false;
  std::weak_ptr<const Engine> engine_;
  std::optional<std::string> unavailable_;
  std::optional<CatalogFailure> failure_;
};

}  // namespace vok_design_host
