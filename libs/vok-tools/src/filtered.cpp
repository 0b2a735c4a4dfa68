// The Filtered view: an adapter showing only the allowed actions of another.
#include "vok_tools/filtered.hpp"

#include <algorithm>
#include <utility>

namespace vok_tools {

// `sorted_` is copied from the member `allowed_`, because the parameter has already been moved
// from. This relies on `allowed_` being declared first in the class. `allowed_` keeps the caller's
// order.
Filtered::Filtered(std::vector<std::string> allowed, std::shared_ptr<Adapter> inner)
    : allowed_(std::move(allowed)), sorted_(allowed_), inner_(std::move(inner)) {
  std::sort(sorted_.begin(), sorted_.end());
}

// Binary search needs the order set up by the constructor. Names must match exactly, and an empty
// allow list admits nothing.
bool Filtered::allows(std::string_view action) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), action, std::less<>());
}

std::string Filtered::name() {
  return inner_->name();
}

std::vector<ActionDescriptor> Filtered::actions() {
  auto list = inner_->actions();
  std::erase_if(list, [&](const ActionDescriptor& d) { return !allows(d.name); });
  return list;
}

// A null inner list becomes an empty one, so callers get a list either way. Allowed descriptors
// are copied in the inner order, leaving the shared list untouched.
ActionList Filtered::action_list() {
  const ActionList inner = inner_->action_list();
  if (!inner) return std::make_shared<const std::vector<ActionDescriptor>>();
  std::vector<ActionDescriptor> list;
  for (const auto& d : *inner)
    if (allows(d.name)) list.push_back(d);
  return std::make_shared<const std::vector<ActionDescriptor>>(std::move(list));
}

AdapterHealth Filtered::health(const vok_os::sync::CancelToken& cancel) {
  return inner_->health(cancel);
}

Result<ActionOutput> Filtered::run(std::string_view action, Value input, const RunCtx& ctx,
                                   const vok_os::sync::CancelToken& cancel) {
  // Refused before the inner adapter is reached, by the same test that filters the listings.
  if (!allows(action)) return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  return inner_->run(action, std::move(input), ctx, cancel);
}

std::vector<std::string> Filtered::continued(std::span<const std::string> /*work_items*/) {
  return {};
}

std::optional<std::string> Filtered::summary() {
  return std::nullopt;
}

}  // namespace vok_tools
