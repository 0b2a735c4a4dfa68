// Rule bindings: one named rule set, pinned to a version or following its newest stored
// version, attached to a project, an agent or a task. Bindings are stored under the kind
// "rule_binding" and travel in lists under "rules" in task, work-admission and automation
// records, whose digests cover the compact text, so these bytes are a format:
//   {"ruleset":"style","version":3,"scope":{"scope":"task","id":"t1"}}
//   {"ruleset":"style","version":null,"scope":{"scope":"project","id":"p"}}
// "version" is always written (null when the binding follows the newest version).
// Bindings are read from parsed values; the scope's two keys may stand in either order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"

namespace vok_core::rules {

// Where a binding applies. The id is opaque text (any length, empty allowed).
struct RuleScope {
  // Declared in this order, the order a wrong name's message lists them in.
  enum class Kind : std::uint8_t { Project, Agent, Task };

  Kind scope = Kind::Project;
  std::string id;

  static RuleScope project(std::string id) { return {Kind::Project, std::move(id)}; }
  static RuleScope agent(std::string id) { return {Kind::Agent, std::move(id)}; }
  static RuleScope task(std::string id) { return {Kind::Task, std::move(id)}; }

  friend bool operator==(const RuleScope&, const RuleScope&) = default;
};
VOK_JSON_CODEC(RuleScope);

struct RuleBinding {
  std::string ruleset;  // the bound RuleSet's name
  // Present: pinned to exactly that version (0 included); absent: the newest stored one.
  std::optional<std::uint32_t> version{};
  RuleScope scope;

  friend bool operator==(const RuleBinding&, const RuleBinding&) = default;
};
VOK_JSON_CODEC(RuleBinding);

}  // namespace vok_core::rules
