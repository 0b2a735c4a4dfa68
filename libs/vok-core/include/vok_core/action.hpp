// The vocabulary of tool actions: risk tiers, execution modes, reuse declarations, grant
// keys, capabilities and the action descriptor every tool declares for each action.
//
// The descriptor's compact JSON text is hashed into fingerprints that are stored and
// compared later, so its member order and omission rules are part of the stored format:
// name, summary, risk, input_schema, output_schema, capabilities (when not empty), reuse,
// ask_each_time, person_only (when true), grant (when present), once_a_turn,
// auto_eligible, stays_in_plan, ends_with_short_reply (when true).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::action {

using json::Value;

// How far an action reaches. Declared order is the rank: Read < Observe < Mutate.
enum class RiskTier : std::uint8_t { Read, Observe, Mutate };
// How a conversation lets its agent act. Missing modes read as Manual.
enum class ExecutionMode : std::uint8_t { Plan, Manual, Auto };
// Whether an action's result depends only on its input. Missing declarations read as Auto.
enum class Reuse : std::uint8_t { Auto, Stable, Volatile };

std::string_view text(RiskTier v);
std::string_view text(ExecutionMode v);
std::string_view text(Reuse v);

// The highest tier among `tiers` (Read for none).
RiskTier highest(std::span<const RiskTier> tiers);

VOK_JSON_CODEC(RiskTier);
VOK_JSON_CODEC(ExecutionMode);
VOK_JSON_CODEC(Reuse);

// Which members of a call's input decide how far one approval reaches.
struct GrantKey {
  std::string group;
  std::vector<std::string> fields;
  bool fold_case = false;

  // The call's grant class: the group alone when `fields` is empty; otherwise the group, a
  // colon and the field values joined by "@"; none when every value is empty. Values are
  // taken as words joined by single blanks (strings) or compact JSON (other values), lowered
  // when fold_case is set. A value holding "@" or ":" is written as ":" and its
  // percent-encoding (of "%", "@" and ":") so that distinct inputs never share a class;
  // values without those characters appear unchanged.
  std::optional<std::string> grant_class(const Value& input) const;

  friend bool operator==(const GrantKey&, const GrantKey&) = default;
};
VOK_JSON_CODEC(GrantKey);

struct CapabilityTag;
// The name of something an action lets an agent do.
using Capability = ids::Id<CapabilityTag, 0>;

struct CapabilitySpec {
  Capability name;
  std::string description;
  std::vector<std::string> details;
};

struct CapabilityCatalog {
  std::vector<CapabilitySpec> specs;

  // Every entry's name in catalog order, repeats kept.
  std::vector<Capability> all() const;
  // The description of the first entry with exactly this name.
  std::optional<std::string_view> describe(const Capability& name) const;
};

struct ActionDescriptor {
  std::string name;
  std::string summary;
  RiskTier risk = RiskTier::Read;
  json::BoxedValue input_schema;
  json::BoxedValue output_schema;  // read as null when missing; create() sets {"type":"object"}
  std::vector<Capability> capabilities;
  Reuse reuse = Reuse::Auto;
  bool ask_each_time = false;
  bool person_only = false;
  std::optional<GrantKey> grant;
  bool once_a_turn = false;
  bool auto_eligible = false;
  bool stays_in_plan = false;
  bool ends_with_short_reply = false;

  // A descriptor with an empty object input schema, an object output schema and reuse auto.
  static ActionDescriptor create(std::string name, std::string summary, RiskTier risk);

  ActionDescriptor with_input_schema(Value schema) &&;
  ActionDescriptor grant_per(std::string group, std::vector<std::string> fields) &&;

  // The part of `name` before its first "." (the whole name when it has none).
  std::string_view adapter_name() const;

  // Lower-case hex BLAKE3 of the compact JSON text: the fingerprint stored with each call.
  std::string fingerprint() const;
};
VOK_JSON_CODEC(ActionDescriptor);

// Descriptors keyed by action name, in ascending byte order of the names.
using DescriptorMap = std::map<std::string, ActionDescriptor, std::less<>>;

// Sorts descriptors for a person: by name, bytewise, stable (the host's "tools" answer and
// the tools view of the slash commands list them so).
void sort_for_people(std::vector<ActionDescriptor>& list);

// The value an automation's guard compares to tell whether an action keeps the shape it
// was authorised under (compare with json::equal).
Value authority_value(std::string_view name, RiskTier risk, const Value& input_schema,
                      bool ask_each_time, bool person_only, bool auto_eligible,
                      const std::optional<GrantKey>& grant);
Value authority_value(const ActionDescriptor& d);

// What the turn loop knows of an earlier call with the same call digest.
struct EarlierResult {
  bool ok = false;
  time::DateTime made_at;
};

// Whether an earlier result may answer a repeated call instead of running it.
//   turn_started:        the start of the current turn;
//   last_mutate_ended:   the end of the latest mutate-tier call this turn ran, if any;
//   artifact_exists:     whether a stored artifact with the given id exists.
bool earlier_result_serves(RiskTier risk, Reuse reuse, const Value& input,
                           const std::optional<EarlierResult>& earlier,
                           const time::DateTime& turn_started,
                           const std::optional<time::DateTime>& last_mutate_ended,
                           const std::function<bool(std::string_view)>& artifact_exists);

}  // namespace vok_core::action

namespace vok_core {
using action::ActionDescriptor;
using action::ExecutionMode;
using action::GrantKey;
using action::Reuse;
using action::RiskTier;
}  // namespace vok_core
