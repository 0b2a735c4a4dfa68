// The rules tool's actions: looking bound rules up by a query and reading one by its id.
#include "vok_runtime/rules/rules_tool.hpp"
#include "vok_tools/action_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_runtime/rules/terms.hpp"

namespace vok_runtime::rules {

// The tool's outputs. Named (not anonymous) so that the codec functions the field tables
// define are not reported unused: only their writers are called.
namespace tool_output {

namespace json = vok_core::json;

// A rule as the tool shows it; the rule's `always` flag is not part of it.
struct RuleEntry {
  std::string set;
  std::uint32_t version = 0;
  std::string id;
  std::string text;
  std::vector<std::string> tags;
};

struct Lookup {
  std::string query;
  std::uint64_t count = 0;
  std::vector<RuleEntry> rules;
};

constexpr auto kRuleEntry = json::record<RuleEntry>(
    "struct RuleEntry", json::field("set", &RuleEntry::set),
    json::field("version", &RuleEntry::version), json::field("id", &RuleEntry::id),
    json::field("text", &RuleEntry::text), json::field("tags", &RuleEntry::tags));
VOK_JSON_CODEC_FROM(RuleEntry, kRuleEntry)

constexpr auto kLookup = json::record<Lookup>("struct Lookup", json::field("query", &Lookup::query),
                                              json::field("count", &Lookup::count),
                                              json::field("rules", &Lookup::rules));
VOK_JSON_CODEC_FROM(Lookup, kLookup)

}  // namespace tool_output

namespace {

namespace json = vok_core::json;
using tool_output::Lookup;
using tool_output::RuleEntry;
using vok_core::rules::Rule;
using vok_core::rules::RuleSet;
using vok_tools::ActionDescriptor;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;
using vok_tools::Value;

constexpr std::string_view kLookupAction = "rules.lookup";
constexpr std::string_view kGetAction = "rules.get";
constexpr std::uint64_t kDefaultLimit = 8;

RuleEntry entry_of(const RuleSet& set, const Rule& rule) {
  return RuleEntry{set.name, set.version, rule.id, rule.text, rule.tags};
}

// A record's JSON value; the texts come from rule sets read from the store, and any
// ill-formed sequence becomes U+FFFD rather than failing the call.
template <class T>
Value output_of(const T& record) {
  return VOK_MUST(json::to_value(record, json::InvalidUtf8::replace));
}

// The trimmed text of a string member; empty when it is missing or not a string.
std::string trimmed_member(const Value& input, std::string_view key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
}

// `limit` when it is a non-negative whole number, otherwise 8. A whole number may be written
// with a point or an exponent (3.0, 2e0); one past the largest count takes every rule.
std::uint64_t limit_of(const Value& input) {
  if (!input.is_object()) return kDefaultLimit;
  const auto it = input.find("limit");
  if (it == input.end()) return kDefaultLimit;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    constexpr double kPastLargest = 18446744073709551616.0;  // 2^64
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return kDefaultLimit;
    if (d >= kPastLargest) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return kDefaultLimit;
}

Value string_schema() {
  Value s = Value::object();
  s["type"] = "string";
  return s;
}

Value object_schema(Value required, Value properties) {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

}  // namespace

std::string RulesTool::name() {
  return "rules";
}

// The descriptions, made once (action_list).
static std::vector<ActionDescriptor> rules_descriptions() {
  using vok_core::action::Reuse;
  using vok_core::action::RiskTier;
  Value lookup_props = Value::object();
  lookup_props["query"] = string_schema();
  lookup_props["limit"] = Value::object();
  lookup_props["limit"]["type"] = "integer";
  ActionDescriptor lookup =
      ActionDescriptor::create(std::string(kLookupAction),
                               "find the bound rules (standards) that apply to a topic",
                               RiskTier::Read)
          .with_input_schema(object_schema(Value::array({"query"}), std::move(lookup_props)));
  lookup.reuse = Reuse::Stable;
  Value get_props = Value::object();
  get_props["id"] = string_schema();
  ActionDescriptor get =
      ActionDescriptor::create(std::string(kGetAction), "read one bound rule by its id",
                               RiskTier::Read)
          .with_input_schema(object_schema(Value::array({"id"}), std::move(get_props)));
  get.reuse = Reuse::Stable;
  return {std::move(lookup), std::move(get)};
}

std::vector<ActionDescriptor> RulesTool::actions() {
  return *action_list();
}

vok_tools::ActionList RulesTool::action_list() {
  return vok_tools::made_once([] { return rules_descriptions(); });
}

vok_tools::Result<ActionOutput> RulesTool::run(std::string_view action, Value input,
                                               const vok_tools::RunCtx& /*ctx*/,
                                               const vok_os::sync::CancelToken& /*cancel*/) {
  if (action == kLookupAction) {
    const std::uint64_t limit = limit_of(input);
    Lookup out{trimmed_member(input, "query"), 0, {}};
    const TermSet query = terms(out.query);
    // Rules scoring above 0, best first; equal scores keep set order, then rule order.
    std::vector<std::pair<std::uint32_t, RuleEntry>> found;
    if (!query.empty()) {
      for (const RuleSet& set : sets_) {
        for (const Rule& rule : set.rules) {
          if (const std::uint32_t s = score(rule, query); s > 0)
            found.emplace_back(s, entry_of(set, rule));
        }
      }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [s, entry] : found) {
      if (out.rules.size() >= limit) break;
      out.rules.push_back(std::move(entry));
    }
    out.count = out.rules.size();
    return ActionOutput(output_of(out));
  }
  if (action == kGetAction) {
    const std::string id = trimmed_member(input, "id");
    for (const RuleSet& set : sets_) {
      if (const Rule* rule = set.get(id)) return ActionOutput(output_of(entry_of(set, *rule)));
    }
    return std::unexpected(
        AdapterError::bad_input(kGetAction, fmt::format("no bound rule `{}`", id)));
  }
  return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
}

}  // namespace vok_runtime::rules
