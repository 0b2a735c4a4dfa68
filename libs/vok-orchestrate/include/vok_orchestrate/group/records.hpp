// Group records: a named set of agents that follow one shared rule set and may contact each
// other. A `Group` is stored as one record of kind "group" in the one scope "#groups" (the
// groups of every project), under its id; its shared rules are the versioned rule set
// "group-{id}" of the rule book, not part of the record.
//
// JSON of a `Group`, keys in this order and always all written: id, name, members (an array
// of {"project", "agent"} in roster order), threads, cursors (objects keyed by member key, in
// ascending byte order; {} when empty), created_ms, updated_ms. Reading: keys in any order,
// unknown keys skipped, a repeated key refused; `threads` and `cursors` default to empty, the
// rest are required. The positional form (an array of the values in that order; for a
// `Member` the pair) reads too.
//
// The answer of a group request (`Outcome`, core/groups.hpp makes it): group, name, members,
// created, joined, rules_changed, always all written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/rules/rule_set.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::group {

inline constexpr std::string_view kGroupKind = "group";
inline constexpr std::string_view kGroupScope = "#groups";

// One member: the project whose orchestrator holds the agent, and the agent's name there.
struct Member {
  std::string project;
  std::string agent;

  // "{project}/{agent}": the key of `threads` and `cursors`.
  std::string key() const;

  friend bool operator==(const Member&, const Member&) = default;
};
VOK_JSON_CODEC(Member);

struct Group {
  std::string id;
  std::string name;
  std::vector<Member> members;                   // in the order they joined, no two equal
  std::map<std::string, std::string> threads{};  // member key -> agent thread of the group
  std::map<std::string, std::string> cursors{};  // member key -> last group message it has
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  friend bool operator==(const Group&, const Group&) = default;
};
VOK_JSON_CODEC(Group);

// "g-" and the first 20 lower-case hex digits of the BLAKE3 of the project, a line feed and
// the name in Unicode lower case: the same name in any case gives the same id per project.
std::string group_id(std::string_view project, std::string_view name);
// "group-{id}".
std::string rule_set_name(std::string_view id);
// The group's rule set: named after the id, described by `description`, one rule "R{n}" per
// text in order, untagged and always in force, version 0 (the rule book numbers it).
vok_core::rules::RuleSet rule_set(std::string_view id, std::string_view description,
                                  const std::vector<std::string>& texts);
// "group:{id}": the creation request of an agent a group request made; "group-undone:{id}"
// of one it made and ended again when a later creation of the same request failed.
std::string creation_mark(std::string_view id);
std::string undone_mark(std::string_view id);

// Limits of one group request.
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxCandidates = 8;
inline constexpr std::size_t kMaxRules = 20;
inline constexpr std::size_t kMaxRuleChars = 300;
inline constexpr std::size_t kMaxRoleChars = 500;
inline constexpr std::size_t kMaxPersonalityChars = 4000;
// The most rules one live agent follows over all its groups.
inline constexpr std::size_t kMaxFollowedRules = 20;

struct Outcome {
  std::string group;
  std::string name;  // as the request spelled it
  std::vector<std::string> members;
  std::vector<std::string> created{};
  std::vector<std::string> joined{};
  bool rules_changed = false;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};
VOK_JSON_CODEC(Outcome);

}  // namespace vok_orchestrate::group
