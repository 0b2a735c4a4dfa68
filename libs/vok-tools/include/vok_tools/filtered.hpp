// An adapter that shows only some actions of another. The allowed names are fixed when the
// view is made: actions the inner adapter adds later never show through it, while actions
// it drops disappear (the view asks the inner adapter each time). It never forwards
// `continued` or `summary`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vok_tools/adapter.hpp"

namespace vok_tools {

class Filtered final : public Adapter {
 public:
  Filtered(std::vector<std::string> allowed, std::shared_ptr<Adapter> inner);

  const std::vector<std::string>& allowed() const { return allowed_; }
  const std::shared_ptr<Adapter>& inner() const { return inner_; }

  std::string name() override;
  // The inner adapter's current descriptors whose names are allowed, in its order.
  std::vector<ActionDescriptor> actions() override;
  ActionList action_list() override;
  AdapterHealth health(const vok_os::sync::CancelToken& cancel) override;
  // The inner adapter's run for an allowed name; UnknownAction otherwise (inner not called).
  Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& ctx,
                           const vok_os::sync::CancelToken& cancel) override;
  std::vector<std::string> continued(std::span<const std::string> work_items) override;
  std::optional<std::string> summary() override;

 private:
  bool allows(std::string_view action) const;

  std::vector<std::string> allowed_;  // in the order given
  std::vector<std::string> sorted_;   // the same names, sorted, for lookups
  std::shared_ptr<Adapter> inner_;
};

}  // namespace vok_tools
