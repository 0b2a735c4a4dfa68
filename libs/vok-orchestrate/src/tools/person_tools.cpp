// The role and groups tools of a person's turn; see person_tools.hpp.
#include "vok_orchestrate/tools/person_tools.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_orchestrate/tools/colleagues.hpp"

namespace vok_orchestrate::tools {

namespace {

namespace json = vok_core::json;
using vok_core::action::ActionDescriptor;
using vok_tools::AdapterError;
using vok_tools::Value;

// Gives an agent's turn two tools: one stores standing instructions for the agent, the other makes
// or updates a group of agents with shared rules. Both go the same way: check the input, pin the
// core through the weak pointer, refuse if the turn has read something before, then pass the
// change to the agents or to set_group. Input is checked first, so a malformed request is reported
// without touching the core. GroupTools::request does its parsing apart from any stored state and
// stops at the first error.
constexpr std::string_view kPersonRoleSet = "role.set";
constexpr std::string_view kPersonGroupsSet = "groups.set";
constexpr std::string_view kPersonGone = "the orchestrator is gone";

// Both tools build their descriptor here, so the short-reply flag is the same for the two.
ActionDescriptor person_action(std::string name, std::string summary, Value schema) {
  ActionDescriptor d = observe_action(std::move(name), std::move(summary), std::move(schema));
  d.ends_with_short_reply = true;
  return d;
}

// Counts Unicode scalar values, so a limit means the same in every script: "né" counts as 2,
// though it takes 3 bytes in UTF-8 when the é is a single code point.
std::size_t person_chars(std::string_view s) {
  return vok_core::text::scalar_count(s);
}

}  // namespace

// ---- role ----

RoleTools::RoleTools(std::weak_ptr<core::Inner> core, std::string agent, std::string task)
    : core_(std::move(core)), agent_(std::move(agent)), task_(std::move(task)) {}

std::string RoleTools::name() {
  return "role";
}

std::vector<ActionDescriptor> RoleTools::actions() {
  Value p = Value::object();
  p["instructions"] = string_schema(kMaxStandingChars);
  // The key is required although its text may be empty: clearing the instructions takes an
  // explicit empty text and cannot happen by leaving the key out.
  Value schema = object_schema(Value::array({"instructions"}), std::move(p));
  return {person_action(
      std::string(kPersonRoleSet),
      "Set your standing instructions, kept for every later message: who you are or how you "
      "must always work, as the person just stated it. Pass the full text (merge any earlier "
      "text you keep); empty text clears it. Use it only when the person's own message says who "
      "you are or how you always work, never for a one-off request, and call it before any "
      "other tool. Then answer in one short line that you will.",
      std::move(schema))};
}

vok_tools::Result<vok_tools::ActionOutput> RoleTools::run(std::string_view action, Value input,
                                                          const vok_tools::RunCtx&,
                                                          const vok_os::sync::CancelToken&) {
  const auto it = input.is_object() ? input.find("instructions") : input.end();
  // A non-object input, a missing key and a value of another type share one error. An empty string
  // passes, because it is the request to clear.
  if (!input.is_object() || it == input.end() || !it->is_string())
    return std::unexpected(AdapterError::bad_input(action, "instructions is text"));
  // A reference into `input`, which this call owns by value, so it stays valid as long as `input`
  // is not changed.
  const std::string& raw = it->get_ref<const std::string&>();
  // White space at the ends does not count towards the limit, yet the untrimmed text is what
  // set_standing receives.
  if (person_chars(vok_core::text::trim_white_space(raw)) > kMaxStandingChars)
    return std::unexpected(AdapterError::bad_input(
        action, fmt::format("instructions: at most {} characters", kMaxStandingChars)));
  const std::shared_ptr<core::Inner> core = core_.lock();
  if (!core) return std::unexpected(AdapterError::Tool{std::string(kPersonGone)});
  // Standing instructions outlast the turn, so text picked up from something the turn has read
  // must not end up in them. The test has to come before the write.
  if (core->turns().read_before(task_, kPersonRoleSet))
    return std::unexpected(AdapterError::Tool{
        "Set your role only from the person's own message, before reading anything else."});
  auto kept = core->agents().set_standing(agent_, raw);
  if (!kept) return std::unexpected(AdapterError::Tool{kept.error().message()});
  Value out = Value::object();
  // Worded from what set_standing returned rather than from the input, so the reply tells what was
  // really kept, clipped for display.
  out["result"] = kept->empty()
                      ? std::string("Standing instructions cleared from the person's next message.")
                      : "Standing instructions kept from the person's next message (this turn "
                        "keeps its prompt): " +
                            clip(*kept, kStandingShownChars);
  return vok_tools::ActionOutput(std::move(out));
}

// ---- groups ----

GroupTools::GroupTools(std::weak_ptr<core::Inner> core, std::string agent, std::string task)
    : core_(std::move(core)), agent_(std::move(agent)), task_(std::move(task)) {}

std::string GroupTools::name() {
  return "groups";
}

std::vector<ActionDescriptor> GroupTools::actions() {
  Value rule_items = string_schema(group::kMaxRuleChars);
  Value rules = Value::object();
  rules["type"] = "array";
  // The limits in this schema are the constants that request() checks again, so a change to one of
  // them reaches both places.
  rules["maxItems"] = group::kMaxRules;
  rules["items"] = std::move(rule_items);
  rules["description"] =
      "the full list of what every member always follows, from the person's words; replaces the "
      "current list";
  Value mp = Value::object();
  mp["name"] = string_schema(std::nullopt, "short lowercase name");
  mp["role"] = string_schema(group::kMaxRoleChars, "one line; required for a new agent");
  mp["personality"] =
      string_schema(group::kMaxPersonalityChars,
                    "who it is and how it works, in the person's words; new agents only");
  mp["model"] =
      string_schema(std::nullopt, "provider:model; omitted inherits this turn; new agents only");
  // `name` alone is required. A role is needed just for a new agent, and this schema cannot tell
  // new names from existing ones; request() does not ask for a missing role either.
  Value member = object_schema(Value::array({"name"}), std::move(mp));
  Value members = Value::object();
  members["type"] = "array";
  members["minItems"] = 1;
  members["maxItems"] = group::kMaxCandidates;
  members["items"] = std::move(member);
  Value p = Value::object();
  p["name"] = string_schema(group::kMaxNameChars);
  p["rules"] = std::move(rules);
  p["members"] = std::move(members);
  Value schema = object_schema(Value::array({"name", "members"}), std::move(p));
  return {person_action(
      std::string(kPersonGroupsSet),
      "Make or update a group of agents with rules they all follow, as the person just asked: a "
      "team they want (an editor and a researcher, say). The same group name updates that "
      "group: pass the full list of rules to change them (omit to keep them); listed members "
      "are added, others stay. New names become agents with their own role and personality; "
      "names of existing agents join and keep theirs. Members may message each other. Use it "
      "only when the person's own message asks for a group or team, never for a one-off "
      "request, and call it before any other tool. Then say in one line who is in it.",
      std::move(schema))};
}

// Builds the whole request before anything is changed, so an error in the last member leaves the
// group as it was. The error texts go back to the caller as bad input.
std::expected<group::Request, std::string> GroupTools::request(const Value& input) {
  group::Request r;
  r.name = input_text(input, "name");
  if (r.name.empty() || person_chars(r.name) > group::kMaxNameChars)
    return std::unexpected(fmt::format("name: 1 to {} characters", group::kMaxNameChars));
  // Leaving `rules` out and sending an empty list are different requests: the first leaves r.rules
  // unset, which keeps the current rules, the second sets it to a list with nothing in it.
  if (input.is_object() && input.contains("rules")) {
    const Value& rules = input.at("rules");
    // The types have to be settled first, because `bad` below takes a string reference from each
    // value without looking at its type.
    if (!rules.is_array() ||
        std::ranges::any_of(rules, [](const Value& v) { return !v.is_string(); }))
      return std::unexpected(std::string("rules is a list of texts"));
    const auto bad = [](const Value& v) {
      const std::size_t n = person_chars(v.get_ref<const std::string&>());
      return n == 0 || n > group::kMaxRuleChars;
    };
    // The list's size is compared first, so an overlong list is refused without measuring its
    // texts.
    if (rules.size() > group::kMaxRules || std::ranges::any_of(rules, bad))
      return std::unexpected(fmt::format("rules: at most {} rules of 1 to {} characters",
                                         group::kMaxRules, group::kMaxRuleChars));
    std::vector<std::string> texts;
    for (const Value& v : rules) texts.push_back(v.get<std::string>());
    r.rules = std::move(texts);
  }
  const auto members = input.is_object() ? input.find("members") : input.end();
  if (!input.is_object() || members == input.end() || !members->is_array())
    return std::unexpected(std::string("members is a list"));
  if (members->empty() || members->size() > group::kMaxCandidates)
    return std::unexpected(std::string("members: 1 to 8 agents"));
  for (const Value& m : *members) {
    group::Candidate c;
    // Normalised before the checks that follow, so two spellings that come out as the same name
    // are caught as a duplicate.
    c.name = normalized_name(input_text(m, "name"));
    // Tested ahead of valid_name so that a name with a slash gets the answer about folders rather
    // than the general one.
    if (c.name.find('/') != std::string::npos)
      return std::unexpected(fmt::format("`{}`: only agents of this folder can join", c.name));
    if (!valid_name(c.name))
      return std::unexpected(fmt::format("`{}` is not a valid agent name", c.name));
    // Compares with the members accepted so far; the list is short by the limit above, so a linear
    // search is enough.
    if (std::ranges::any_of(r.members, [&](const group::Candidate& o) { return o.name == c.name; }))
      return std::unexpected(fmt::format("`{}` is listed twice", c.name));
    c.role = input_text(m, "role");
    c.personality = input_text(m, "personality");
    if (person_chars(c.role) > group::kMaxRoleChars ||
        person_chars(c.personality) > group::kMaxPersonalityChars)
      return std::unexpected(fmt::format("role: at most 500 characters; personality: at most {}",
                                         group::kMaxPersonalityChars));
    // The member object itself is parsed, since its `model` key sits beside the name and role.
    auto selection = core::ExecutionSelection::parse(m);
    if (!selection) return std::unexpected(selection.error().message());
    c.selection = *selection;
    r.members.push_back(std::move(c));
  }
  return r;
}

vok_tools::Result<vok_tools::ActionOutput> GroupTools::run(
    std::string_view action, Value input, const vok_tools::RunCtx&,
    const vok_os::sync::CancelToken& cancel) {
  auto r = request(input);
  // Faults in the request come back as bad input; the refusals after the core is pinned come back
  // as tool errors.
  if (!r) return std::unexpected(AdapterError::bad_input(action, r.error()));
  const std::shared_ptr<core::Inner> core = core_.lock();
  if (!core) return std::unexpected(AdapterError::Tool{std::string(kPersonGone)});
  // The same gate as for the role, under this tool's own action name. Group rules also outlast the
  // turn, so they must come from the person's message.
  if (core->turns().read_before(task_, kPersonGroupsSet))
    return std::unexpected(AdapterError::Tool{
        "Make a group only from the person's own message, before reading anything else."});
  auto outcome = group::set_group(*core, agent_, task_, *r, cancel);
  if (!outcome) return std::unexpected(AdapterError::Tool{outcome.error().message()});
  // The group is already set at this point, so an error from the conversion does not mean that
  // nothing changed.
  auto out = json::to_value(*outcome);
  if (!out) return std::unexpected(AdapterError(std::move(out).error()));
  return vok_tools::ActionOutput(std::move(*out));
}

}  // namespace vok_orchestrate::tools
