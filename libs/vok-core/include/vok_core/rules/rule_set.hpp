// Rules: the standing guidance agents follow. A rule set is one named, versioned list of
// rules; a rule reference names one rule of one stored version of one set.
//
// Compact JSON forms (the rule book stores sets under the kind "ruleset", id "name@version"):
//   Rule     {"id":..,"text":..,"tags":[..],"always":true}   tags only when not empty,
//                                                             always only when true
//   RuleSet  {"name":..,"version":3,"description":..,"rules":[..]}   every key written
//   RuleRef  {"set":..,"version":3,"id":..}
// A set's digest covers its description and rules only (not its name or version), over the
// compact text {"description":..,"rules":[..]}: key order, left-out keys and escaping are
// part of it, so two sets with the same content have the same digest whatever their names.
//
// Plain values: any number of threads may read one set and compute its digest at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "vok_core/json/declare.hpp"

namespace vok_core::rules {

struct Rule {
  std::string id;  // need not be unique in its set; looked up ignoring ASCII case
  std::string text;
  std::vector<std::string> tags{};  // matched with the text when rules are selected
  bool always = false;              // applies to every task, not only to matching ones

  friend bool operator==(const Rule&, const Rule&) = default;
};
VOK_JSON_CODEC(Rule);

struct RuleSet {
  std::string name;           // names the set across all its versions
  std::uint32_t version = 0;  // 0 for a set built in memory; the rule book numbers stored ones
  std::string description{};
  std::vector<Rule> rules;  // the order is content: lookups take the first match

  // The first rule whose id equals `id` once ASCII A-Z are folded to a-z (every other byte
  // compared exactly); none when no rule matches.
  const Rule* get(std::string_view id) const;

  // Appends `rule` after the last one, whatever ids are already present, and returns the
  // set, so calls chain while a set is built in memory.
  RuleSet rule(Rule r) &&;
  RuleSet rule(Rule r) const&;

  // The content digest: the first 16 lower-case hex digits of the BLAKE3 hash of the
  // compact text {"description":..,"rules":[..]}. Cannot fail.
  std::string digest() const;

  friend bool operator==(const RuleSet&, const RuleSet&) = default;
};
VOK_JSON_CODEC(RuleSet);

struct RuleRef {
  std::string set;  // the rule set's name
  std::uint32_t version = 0;
  std::string id;  // the rule's id

  // "set@version:id", with no escaping: style@3:short-lines. The part before ":" is the rule
  // book's record id of that set version.
  std::string text() const;

  friend bool operator==(const RuleRef&, const RuleRef&) = default;
};
VOK_JSON_CODEC(RuleRef);

}  // namespace vok_core::rules

template <>
struct fmt::formatter<vok_core::rules::RuleRef> : fmt::formatter<std::string_view> {
  auto format(const vok_core::rules::RuleRef& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}@{}:{}", r.set, r.version, r.id);
  }
};
