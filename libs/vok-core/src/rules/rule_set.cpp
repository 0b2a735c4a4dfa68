// Rule sets: their JSON forms, lookup by id, building in memory and the content digest.
#include "vok_core/rules/rule_set.hpp"

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/ascii.hpp"

namespace vok_core::rules {

namespace {

constexpr auto kRule = json::record<Rule>(
    "struct Rule", json::field("id", &Rule::id), json::field("text", &Rule::text),
    json::field("tags", &Rule::tags).optional(), json::field("always", &Rule::always).optional());

constexpr auto kRuleSet =
    json::record<RuleSet>("struct RuleSet", json::field("name", &RuleSet::name),
                          json::field("version", &RuleSet::version).or_default(),
                          json::field("description", &RuleSet::description).or_default(),
                          json::field("rules", &RuleSet::rules));

constexpr auto kRuleRef = json::record<RuleRef>("struct RuleRef", json::field("set", &RuleRef::set),
                                                json::field("version", &RuleRef::version),
                                                json::field("id", &RuleRef::id));

}  // namespace

VOK_JSON_CODEC_FROM(Rule, kRule)
VOK_JSON_CODEC_FROM(RuleSet, kRuleSet)
VOK_JSON_CODEC_FROM(RuleRef, kRuleRef)

const Rule* RuleSet::get(std::string_view id) const {
  for (const Rule& r : rules)
    if (text::equals_ignore_ascii_case(r.id, id)) return &r;
  return nullptr;
}

RuleSet RuleSet::rule(Rule r) && {
  rules.push_back(std::move(r));
  return std::move(*this);
}

RuleSet RuleSet::rule(Rule r) const& {
  return RuleSet(*this).rule(std::move(r));
}

std::string RuleSet::digest() const {
  // The texts of a set read from JSON are valid UTF-8; one built in memory from ill-formed
  // text is hashed with U+FFFD in place of each ill-formed sequence rather than failing.
  // The content without the name and version: {"description":..,"rules":[..]}.
  hash::Blake3Sink sink;
  json::TextWriter w(sink, json::InvalidUtf8::replace);
  const auto content = [&]() -> json::Status {
    VOK_TRY(w.begin_object());
    VOK_TRY(w.key("description"));
    VOK_TRY(w.string(description));
    VOK_TRY(w.key("rules"));
    VOK_TRY(json::write(w, rules));
    return w.end_object();
  };
  VOK_MUST(content());  // the hashing sink never refuses and ill-formed text is replaced
  return sink.hex().substr(0, 16);
}

std::string RuleRef::text() const {
  return fmt::format("{}", *this);
}

}  // namespace vok_core::rules
