// Risk tiers, execution modes and reuse declarations, grant keys and their grant classes,
// action descriptors (their JSON form, fingerprint and the order people see them in),
// authority values and the rule for serving a call from an earlier result.
#include "vok_core/action.hpp"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_core::action {

namespace {

// Tables here tie enum words and struct fields to their JSON form, and the codecs read and write
// through them. The rest derives values from a descriptor or a call: a grant class from the call's
// input, a fingerprint from the descriptor's written JSON, and an authority value from the parts
// of a descriptor that decide what it may do. The reuse rule at the end stands apart and works
// from its arguments alone.
constexpr auto kRiskTier = json::vocabulary<RiskTier>({
    {"read", RiskTier::Read},
    {"device_read", RiskTier::Observe, json::alias},
    {"observe", RiskTier::Observe},
    {"mutate", RiskTier::Mutate},
});

constexpr auto kExecutionMode = json::vocabulary<ExecutionMode>({
    {"plan", ExecutionMode::Plan},
    {"manual", ExecutionMode::Manual},
    {"auto", ExecutionMode::Auto},
});

constexpr auto kReuse = json::vocabulary<Reuse>({
    {"auto", Reuse::Auto},
    {"stable", Reuse::Stable},
    {"volatile", Reuse::Volatile},
});

constexpr auto kGrantKey =
    json::record<GrantKey>("struct GrantKey", json::field("group", &GrantKey::group),
                           json::field("fields", &GrantKey::fields),
                           json::field("fold_case", &GrantKey::fold_case).optional());

// The fingerprint hashes the JSON written through this table, so renaming a field here changes the
// fingerprints of descriptors that write it.
constexpr auto kActionDescriptor = json::record<ActionDescriptor>(
    "struct ActionDescriptor", json::field("name", &ActionDescriptor::name),
    json::field("summary", &ActionDescriptor::summary),
    json::field("risk", &ActionDescriptor::risk),
    json::field("input_schema", &ActionDescriptor::input_schema),
    json::field("output_schema", &ActionDescriptor::output_schema).or_default(),
    json::field("capabilities", &ActionDescriptor::capabilities).optional(),
    json::field("reuse", &ActionDescriptor::reuse).or_default(),
    json::field("ask_each_time", &ActionDescriptor::ask_each_time).optional(),
    json::field("person_only", &ActionDescriptor::person_only).optional(),
    json::field("grant", &ActionDescriptor::grant).optional(),
    json::field("once_a_turn", &ActionDescriptor::once_a_turn).optional(),
    json::field("auto_eligible", &ActionDescriptor::auto_eligible).optional(),
    json::field("stays_in_plan", &ActionDescriptor::stays_in_plan).optional(),
    json::field("ends_with_short_reply", &ActionDescriptor::ends_with_short_reply).optional());

// The text a value contributes to a grant class.
std::string grant_value_text(const Value* v) {
  // A missing field and an explicit null count the same: both give empty text, as does a string of
  // nothing but white space.
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) {
    // Runs of white space shrink to one space and the ends are dropped, so "  a   b " and "a b"
    // land in the same grant class.
    std::string out;
    for (std::string_view word : text::split_white_space(v->get_ref<const std::string&>())) {
      if (!out.empty()) out.push_back(' ');
      out.append(word);
    }
    return out;
  }
  // Other values use their JSON text, so the number 5 and the string "5" give the same class, and
  // false counts as a filled value.
  return json::dump(*v);
}

// Values holding a separator are marked with a leading ":" and percent-encoded, so the
// joined class splits back into exactly the values it was made from.
std::string grant_value_escaped(std::string value) {
  // A value without a separator stays as it is, even with a percent sign: "50%" is not marked, so
  // it must not be decoded when read back.
  if (value.find_first_of("@:") == std::string::npos) return value;
  std::string out = ":";
  for (char c : value) {
    switch (c) {
      // The percent sign is escaped too, or a literal "%40" in a marked value would decode to "@".
      // For example "a@b" becomes ":a%40b", and "x:%40" becomes ":x%3A%2540".
      case '%':
        out += "%25";
        break;
      case '@':
        out += "%40";
        break;
      case ':':
        out += "%3A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view text(RiskTier v) {
  return kRiskTier.text(v);
}
std::string_view text(ExecutionMode v) {
  return kExecutionMode.text(v);
}
std::string_view text(Reuse v) {
  return kReuse.text(v);
}

// Relies on the enumerators of RiskTier being declared from lowest to highest, since std::max
// compares their values. An empty list gives Read.
RiskTier highest(std::span<const RiskTier> tiers) {
  RiskTier top = RiskTier::Read;
  for (RiskTier t : tiers) top = std::max(top, t);
  return top;
}

VOK_JSON_CODEC_FROM(RiskTier, kRiskTier)
VOK_JSON_CODEC_FROM(ExecutionMode, kExecutionMode)
VOK_JSON_CODEC_FROM(Reuse, kReuse)
VOK_JSON_CODEC_FROM(GrantKey, kGrantKey)
VOK_JSON_CODEC_FROM(ActionDescriptor, kActionDescriptor)

std::optional<std::string> GrantKey::grant_class(const Value& input) const {
  // Without fields the group is the whole class, and the input is not looked at.
  if (fields.empty()) return group;
  std::vector<std::string> values;
  values.reserve(fields.size());
  bool any = false;
  for (const auto& name : fields) {
    // Stays null when the input is not an object or lacks the field, which then counts as empty
    // text.
    const Value* v = nullptr;
    if (input.is_object()) {
      auto it = input.find(name);
      if (it != input.end()) v = &*it;
    }
    std::string t = grant_value_text(v);
    // Folding comes before escaping, so the upper-case hex digits of the escapes are left alone.
    if (fold_case) t = text::to_lower(t);
    any = any || !t.empty();
    values.push_back(std::move(t));
  }
  // One filled field is enough for a class; with none filled there is no class at all, rather than
  // one shared by all empty calls.
  if (!any) return std::nullopt;
  std::string out = group;
  out.push_back(':');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Empty values keep their place, so positions still match the fields. Group "g" with fields a
    // and b and the input {"a": "x y"} gives "g:x y@".
    if (i) out.push_back('@');
    out += grant_value_escaped(std::move(values[i]));
  }
  return out;
}

std::vector<Capability> CapabilityCatalog::all() const {
  std::vector<Capability> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

// The first spec of that name answers. The view points at the spec's own text, so it must not
// outlive it.
std::optional<std::string_view> CapabilityCatalog::describe(const Capability& name) const {
  for (const auto& s : specs)
    if (s.name == name) return std::string_view(s.description);
  return std::nullopt;
}

ActionDescriptor ActionDescriptor::create(std::string name, std::string summary, RiskTier risk) {
  ActionDescriptor d;
  d.name = std::move(name);
  d.summary = std::move(summary);
  d.risk = risk;
  // Starts with a schema for an object with no listed properties, so a descriptor is usable before
  // with_input_schema replaces it.
  d.input_schema = Value::object();
  (*d.input_schema)["type"] = "object";
  (*d.input_schema)["properties"] = Value::object();
  d.output_schema = Value::object();
  (*d.output_schema)["type"] = "object";
  return d;
}

// Callable only on an expiring descriptor: it is moved through the chain, and the source must not
// be used afterwards.
ActionDescriptor ActionDescriptor::with_input_schema(Value schema) && {
  input_schema = std::move(schema);
  return std::move(*this);
}

ActionDescriptor ActionDescriptor::grant_per(std::string group,
                                             std::vector<std::string> fields) && {
  // The last member is fold_case, so classes made this way keep upper and lower case apart.
  grant = GrantKey{std::move(group), std::move(fields), false};
  return std::move(*this);
}

// "mail.send" gives "mail". For a name without a dot, find returns npos and substr yields the
// whole name. The view points into the descriptor's name.
std::string_view ActionDescriptor::adapter_name() const {
  return std::string_view(name).substr(0, name.find('.'));
}

std::string ActionDescriptor::fingerprint() const {
  hash::Blake3Sink sink;
  // The hasher never refuses; text that is not valid UTF-8 is hashed as it would be repaired.
  VOK_MUST(json::write_to(sink, *this, json::InvalidUtf8::replace));
  return sink.hex();
}

// Names compare byte by byte, so upper-case ASCII sorts before lower-case; descriptors of equal
// name keep their order.
void sort_for_people(std::vector<ActionDescriptor>& list) {
  std::stable_sort(
      list.begin(), list.end(),
      [](const ActionDescriptor& a, const ActionDescriptor& b) { return a.name < b.name; });
}

Value authority_value(std::string_view name, RiskTier risk, const Value& input_schema,
                      bool ask_each_time, bool person_only, bool auto_eligible,
                      const std::optional<GrantKey>& grant) {
  // Readers of this array depend on positions, so the order is fixed and an absent grant fills its
  // slot with null, keeping the length at seven.
  Value v = Value::array();
  v.push_back(std::string(name));
  v.push_back(std::string(text(risk)));
  v.push_back(input_schema);
  v.push_back(ask_each_time);
  v.push_back(person_only);
  v.push_back(auto_eligible);
  v.push_back(grant ? VOK_MUST(json::to_value(*grant, json::InvalidUtf8::replace)) : Value());
  return v;
}

Value authority_value(const ActionDescriptor& d) {
  // Summary, output schema, capabilities and reuse are not passed on, so changing them leaves the
  // authority value as it was.
  return authority_value(d.name, d.risk, d.input_schema, d.ask_each_time, d.person_only,
                         d.auto_eligible, d.grant);
}

bool earlier_result_serves(RiskTier risk, Reuse reuse, const Value& input,
                           const std::optional<EarlierResult>& earlier,
                           const time::DateTime& turn_started,
                           const std::optional<time::DateTime>& last_mutate_ended,
                           const std::function<bool(std::string_view)>& artifact_exists) {
  // These refusals come first, so even a Mutate action declared Stable is never served from an
  // earlier result.
  if (risk == RiskTier::Mutate || reuse == Reuse::Volatile) return false;
  if (!earlier || !earlier->ok) return false;
  // A stable result serves whatever its age, including one made before a later change.
  if (reuse == Reuse::Stable) return true;
  // Compares the instants only, seconds before nanoseconds; the offset is left out because it does
  // not move the instant.
  const auto at_or_after = [](const time::DateTime& a, const time::DateTime& b) {
    return std::tie(a.unix_seconds, a.nanos) >= std::tie(b.unix_seconds, b.nanos);
  };
  const bool this_turn = at_or_after(earlier->made_at, turn_started);
  // Equal times count as after, so a result stamped exactly when the last change ended still
  // serves. One made earlier in the turn than that does not.
  if (this_turn && (!last_mutate_ended || at_or_after(earlier->made_at, *last_mutate_ended)))
    return true;
  // Results of earlier turns serve only for Read, not Observe, and only when the input names an
  // artifact that the callback confirms. An empty callback means no.
  if (!this_turn && risk == RiskTier::Read && input.is_object()) {
    auto it = input.find("artifact");
    if (it != input.end() && it->is_string() && artifact_exists &&
        artifact_exists(it->get_ref<const std::string&>()))
      return true;
  }
  return false;
}

}  // namespace vok_core::action
