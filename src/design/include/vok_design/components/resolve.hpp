// Component resolution: a screen, or a component's own tree, turned into the tree that is
// shown. Every instance is expanded into a copy of its component's tree with the overrides of
// the enclosing instances applied, nested occurrences that were detached are replaced by
// their detached content, and whatever no longer fits is reported as orphaned. The result is
// built fresh for each request; the document is never changed.
//
// One request is bounded three ways: a byte budget over the compact JSON of everything the
// expansion copies (33,554,432 bytes), a budget over the path data of shape nodes (65,536
// bytes), and per root at most 10,000 node expansions and 64 levels. A budget overrun gives
// "Cannot resolve design: Resolved design exceeds memory limit"; the caller's counters then
// keep their values from before the failed root.
//
// An expanded node is identified by its `Address`: the instance nodes expanded to reach it
// (outermost first; empty outside any expansion) and its id in the document's node map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design::components {

inline constexpr std::uint64_t kResolveBytes = 33'554'432;
inline constexpr std::uint64_t kResolvePathBytes = 65'536;
inline constexpr std::string_view kOverBudget = "Resolved design exceeds memory limit";
inline constexpr std::string_view kCannotResolve = "Cannot resolve design: ";

struct Address {
  std::vector<std::string> instance_chain;
  std::string definition_node_id;
  friend bool operator==(const Address&, const Address&) = default;
};
VOK_JSON_CODEC(Address);

struct ResolvedNode {
  Address address;
  model::Node node;
  std::vector<ResolvedNode> children;  // an instance: exactly one, its component's root
  friend bool operator==(const ResolvedNode&, const ResolvedNode&) = default;
};
VOK_JSON_CODEC(ResolvedNode);

struct OrphanOverride {
  Address instance;  // the instance node that carries the override
  model::InstanceOverride value;
  friend bool operator==(const OrphanOverride&, const OrphanOverride&) = default;
};
VOK_JSON_CODEC(OrphanOverride);

struct Resolution {
  ResolvedNode root;
  std::vector<OrphanOverride> orphans;
  std::vector<model::Detachment> orphaned_detachments;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};
VOK_JSON_CODEC(Resolution);

// Checks the document, then resolves every screen (pages in order, screens in order) with
// one byte budget and one path budget for all of them.
Result<std::vector<Resolution>> resolve_all_screens(const model::Document& d);
// Checks the document, then resolves the tree of the component `component_id` ("Missing
// component" when the design defines none) with a byte budget and a path budget of its own.
Result<Resolution> resolve_component(const model::Document& d, std::string_view component_id);
// Resolves a screen some page lists, sharing the caller's counters (left as they were on
// failure). Does not check the document.
Result<Resolution> resolve_screen_with_budget(const model::Document& d, std::string_view screen_id,
                                              std::uint64_t& bytes_left,
                                              std::uint64_t& path_bytes_left);
// Resolves the tree that starts at `root_id`, sharing the caller's counters.
Result<Resolution> resolve_root_with_budget(const model::Document& d, std::string_view root_id,
                                            std::uint64_t& bytes_left,
                                            std::uint64_t& path_bytes_left);

// Takes the compact JSON length of `value` from `counter`; an overrun is "Cannot resolve
// design: Resolved design exceeds memory limit". The text itself is never kept.
template <class T>
Status charge(std::uint64_t& counter, const T& value) {
  model::BudgetSink sink(counter, kOverBudget);
  auto written = model::write_canonical(sink, value);
  if (!written) return fail(std::string(kCannotResolve) + written.error().message());
  return {};
}

// The screen that holds a node, following `parent_id` links (at most 64).
Result<std::string> owner_screen(const model::NodeMap& nodes, std::string_view node_id);

// The first node of the resolved tree (depth-first pre-order) with that address.
const ResolvedNode* find(const ResolvedNode& root, const Address& address);

struct Located {
  const ResolvedNode* node = nullptr;
  bool locked = false;
};
// `find`, telling whether the node or one of its ancestors is locked.
std::optional<Located> find_with_locks(const ResolvedNode& root, const Address& address,
                                       bool locked = false);
// `find`, telling whether one of the node's strict ancestors is locked.
std::optional<Located> find_ancestor_locks(const ResolvedNode& root, const Address& address,
                                           bool locked = false);

}  // namespace vok_design::components
