// The group records' field tables and the names derived from a group; see records.hpp.
#include "vok_orchestrate/group/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_orchestrate::group {

namespace {

namespace json = vok_core::json;

constexpr auto kGroupMember =
    json::record<Member>("struct Member", json::field("project", &Member::project),
                         json::field("agent", &Member::agent));

// `threads` and `cursors` may be absent from a stored group and then take their defaults; the
// other fields have no such fallback.
constexpr auto kGroupRecord = json::record<Group>(
    "struct Group", json::field("id", &Group::id), json::field("name", &Group::name),
    json::field("members", &Group::members), json::field("threads", &Group::threads).or_default(),
    json::field("cursors", &Group::cursors).or_default(),
    json::field("created_ms", &Group::created_ms), json::field("updated_ms", &Group::updated_ms));

constexpr auto kGroupOutcome = json::record<Outcome>(
    "struct Outcome", json::field("group", &Outcome::group), json::field("name", &Outcome::name),
    json::field("members", &Outcome::members), json::field("created", &Outcome::created),
    json::field("joined", &Outcome::joined), json::field("rules_changed", &Outcome::rules_changed));

}  // namespace

VOK_JSON_CODEC_FROM(Member, kGroupMember)
VOK_JSON_CODEC_FROM(Group, kGroupRecord)
VOK_JSON_CODEC_FROM(Outcome, kGroupOutcome)

std::string Member::key() const {
  return project + "/" + agent;
}

// The id depends on the project and the lower-cased name alone, so "Team" and "team" in one
// project are the same group. The project keeps its case. The newline keeps the two parts apart:
// without it "ab" with "c" would hash like "a" with "bc". The first 20 hex digits of the hash
// follow the prefix, and changing any of this would change the ids of existing groups.
std::string group_id(std::string_view project, std::string_view name) {
  vok_core::hash::Blake3 hash;
  hash.update(project);
  hash.update("\n");
  hash.update(vok_core::text::to_lower(name));
  return "g-" + hash.finalize_hex().substr(0, 20);
}

std::string rule_set_name(std::string_view id) {
  return fmt::format("group-{}", id);
}

vok_core::rules::RuleSet rule_set(std::string_view id, std::string_view description,
                                  const std::vector<std::string>& texts) {
  vok_core::rules::RuleSet set{.name = rule_set_name(id),
                               .version = 0,
                               .description = std::string(description),
                               .rules = {}};
  // Rule ids follow position, from R1: two texts give R1 and R2, and removing the first makes the
  // second R1. No texts give an empty set.
  for (std::size_t i = 0; i < texts.size(); ++i)
    set.rules.push_back(vok_core::rules::Rule{
        .id = fmt::format("R{}", i + 1), .text = texts[i], .tags = {}, .always = true});
  return set;
}

// The two marks differ in their prefix, so for one group the creation mark and the undone mark are
// distinct strings.
std::string creation_mark(std::string_view id) {
  return fmt::format("group:{}", id);
}
std::string undone_mark(std::string_view id) {
  return fmt::format("group-undone:{}", id);
}

}  // namespace vok_orchestrate::group
