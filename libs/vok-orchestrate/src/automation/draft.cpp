// The draft's JSON form, its rule book and its digest (see draft.hpp).
//
// The limits, in the order `validated` tests them; the first broken one ends it:
//    1 name: bounded, 240 bytes           "an automation needs a name of at most 240 bytes"
//    2 one to eight steps                 "an automation needs one to eight steps"
//    3 a schedule trigger's rule          the rule's own message (When::normalized)
//    4 at most 32 inputs                  "an automation supports at most 32 inputs"
//    5 input names                        "input names must be unique identifiers"
//    6 step ids and names                 "step identifiers and names must be bounded and unique"
//    7 an agent step                      "an agent step needs an existing agent and a bounded
//    prompt" 8 an approval step                   "an approval needs a bounded title" 9 at most 32
//    bindings a step         "a step supports at most 32 bindings"
//   10 a literal binding, 16000 bytes     "a literal input is too long"
//   11 an artifact binding                "an artifact reference is invalid"
//   12 an input binding                   "an input binding must match a declared port"
//   13 a step binding                     "a binding must name the immediately preceding step"
//   14 run limits                         "run limits must allow one to 1000 calls with no larger
//   mutation limit" 15 at most 128 allowed actions        "an automation supports at most 128
//   allowed actions" 16 each allowed action                "action limits must be explicit,
//   positive and bounded" 17 at most 64 bounds an action        "an action has too many input
//   bounds" 18 a literal bound, 16000 bytes       "an authority value is too long" 19 an input
//   bound                     "an authority binding names an unknown input" 20 a workspace path
//   bound             "a path bound must stay within the workspace" 21 the normalised draft, 256
//   KiB      "the automation definition is too large"
#include "vok_orchestrate/automation/draft.hpp"

#include <map>
#include <set>

#include "digest.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/automation/closed.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;
using vok_core::schedule::Calendar;

namespace {

constexpr std::string_view kName = "an automation needs a name of at most 240 bytes";
constexpr std::string_view kSteps = "an automation needs one to eight steps";
constexpr std::string_view kInputCount = "an automation supports at most 32 inputs";
constexpr std::string_view kInputNames = "input names must be unique identifiers";
constexpr std::string_view kStepNames = "step identifiers and names must be bounded and unique";
constexpr std::string_view kAgentStep =
    "an agent step needs an existing agent and a bounded prompt";
constexpr std::string_view kApproval = "an approval needs a bounded title";
constexpr std::string_view kBindingCount = "a step supports at most 32 bindings";
constexpr std::string_view kLiteral = "a literal input is too long";
constexpr std::string_view kArtifact = "an artifact reference is invalid";
constexpr std::string_view kInputBinding = "an input binding must match a declared port";
constexpr std::string_view kStepBinding = "a binding must name the immediately preceding step";
constexpr std::string_view kRunLimits =
    "run limits must allow one to 1000 calls with no larger mutation limit";
constexpr std::string_view kActionCount = "an automation supports at most 128 allowed actions";
constexpr std::string_view kActionLimits = "action limits must be explicit, positive and bounded";
constexpr std::string_view kBoundCount = "an action has too many input bounds";
constexpr std::string_view kAuthorityValue = "an authority value is too long";
constexpr std::string_view kAuthorityInput = "an authority binding names an unknown input";
constexpr std::string_view kPathBound = "a path bound must stay within the workspace";
constexpr std::string_view kTooLarge = "the automation definition is too large";
constexpr std::string_view kStorageCounts = "the draft exceeds its step, input or permission limit";
constexpr std::string_view kStorageSteps =
    "draft steps need unique bounded identifiers and at most 32 bindings";
constexpr std::string_view kScheduleInputs =
    "Schedules cannot supply required inputs. Use explicit step values or make these inputs "
    "optional.";

constexpr std::size_t kMaxText = 16'000;
constexpr std::size_t kMaxName = 240;
constexpr std::uint32_t kMaxRunCalls = 1000;
constexpr std::uint64_t kMinWindowMs = 1000;
constexpr std::uint64_t kMaxWindowMs = 2'592'000'000;

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool blank(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}

// Rule 7 for an agent step.
bool agent_step_ok(const action::Agent& a) {
  if (const auto* agent = a.target.as_agent()) {
    if (!bounded(agent->name, 64)) return false;
  } else if (const auto& model = std::get<spec::target::General>(a.target).model) {
    if (!bounded(*model, 1000)) return false;
  }
  return !blank(a.prompt) && a.prompt.size() <= kMaxText;
}

bool artifact_ok(const binding::Artifact& b) {
  return bounded(b.id, 128);
}

// Rule 20: a relative path whose components are plain names or ".".
bool inside_workspace(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '/') return false;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    const std::size_t slash = prefix.find('/', start);
    const std::string_view part = prefix.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The length of the compact JSON of `v`, or the writer's message.
template <class T>
vok_core::Expected<std::size_t, std::string> compact_size(const T& v) {
  json::CountingSink sink;
  if (auto written = json::write_to(sink, v); !written)
    return std::unexpected(written.error().message());
  return sink.count();
}

// The message of the first rule the draft breaks, normalising it as it goes (steps 1 to 8
// of `validated`: the schedule rule and the order of the allowed actions).
vok_core::Expected<void, std::string> check(Draft& d, const Calendar& calendar) {
  if (!bounded(d.name, kMaxName)) return refuse(kName);
  if (d.steps.empty() || d.steps.size() > kMaxSteps) return refuse(kSteps);
  if (auto* schedule = std::get_if<trigger::Schedule>(&d.trigger)) {
    auto normal = schedule->when.normalized(calendar);
    if (!normal) return std::unexpected(std::move(normal).error());
    schedule->when = std::move(*normal);
  }

  if (d.inputs.size() > kMaxInputs) return refuse(kInputCount);
  std::map<std::string_view, Port> ports;
  for (const Input& input : d.inputs) {
    if (!identifier(input.name) || !ports.emplace(input.name, input.port).second)
      return refuse(kInputNames);
  }

  std::set<std::string_view> earlier;
  const Step* previous = nullptr;
  for (const Step& step : d.steps) {
    if (!identifier(step.id) || earlier.contains(step.id) || !bounded(step.name, kMaxName))
      return refuse(kStepNames);
    if (const auto* agent = std::get_if<action::Agent>(&step.action)) {
      if (!agent_step_ok(*agent)) return refuse(kAgentStep);
    } else if (const auto* approval = std::get_if<action::Approval>(&step.action)) {
      if (!bounded(approval->title, 500)) return refuse(kApproval);
    }
    const auto& bindings = step.action.inputs();
    if (bindings.size() > kMaxBindings) return refuse(kBindingCount);
    for (const Binding& b : bindings) {
      if (const auto* literal = std::get_if<binding::Literal>(&b)) {
        if (literal->text.size() > kMaxText) return refuse(kLiteral);
      } else if (const auto* artifact = std::get_if<binding::Artifact>(&b)) {
        if (!artifact_ok(*artifact)) return refuse(kArtifact);
      } else if (const auto* input = std::get_if<binding::Input>(&b)) {
        const auto declared = ports.find(input->name);
        if (declared == ports.end() || declared->second != input->port)
          return refuse(kInputBinding);
      } else if (const auto* from = std::get_if<binding::Step>(&b)) {
        if (previous == nullptr || from->step != previous->id) return refuse(kStepBinding);
      }
    }
    earlier.insert(step.id);
    previous = &step;
  }

  const Authority& authority = d.authority;
  if (authority.max_calls < 1 || authority.max_calls > kMaxRunCalls ||
      authority.max_mutations > authority.max_calls)
    return refuse(kRunLimits);
  if (authority.actions.size() > kMaxActions) return refuse(kActionCount);
  std::set<std::string_view> names;
  for (const AllowedAction& a : authority.actions) {
    if (!bounded(a.action, 128) || !names.insert(a.action).second || a.per_run < 1 ||
        a.per_run > kMaxRunCalls || a.quota.count < 1 || a.quota.window_ms < kMinWindowMs ||
        a.quota.window_ms > kMaxWindowMs)
      return refuse(kActionLimits);
    if (a.inputs.size() > kMaxBounds) return refuse(kBoundCount);
    for (const auto& [argument, bound] : a.inputs) {
      if (const auto* literal = std::get_if<bound::Literal>(&bound)) {
        const std::size_t size = VOK_TRY(compact_size(*literal->value));
        if (size > kMaxText) return refuse(kAuthorityValue);
      } else if (const auto* input = std::get_if<bound::Input>(&bound)) {
        if (!ports.contains(input->name)) return refuse(kAuthorityInput);
      } else if (const auto* path = std::get_if<bound::WorkspacePath>(&bound)) {
        if (!inside_workspace(path->prefix)) return refuse(kPathBound);
      }
    }
  }
  sort_actions(d.authority.actions);
  return {};
}

// The step a message of `validated` is about (the walk of `validation_issues`).
std::optional<std::string> step_at_fault(const Draft& d, std::string_view m) {
  const auto declares = [&](const binding::Input& b) {
    for (const Input& i : d.inputs)
      if (i.name == b.name && i.port == b.port) return true;
    return false;
  };
  std::set<std::string_view> seen;
  const Step* previous = nullptr;
  for (const Step& step : d.steps) {
    const bool repeated = !seen.insert(step.id).second;
    bool at_fault = false;
    if (m.starts_with("step identifiers")) {
      at_fault = !identifier(step.id) || !bounded(step.name, kMaxName) || repeated;
    } else if (m.starts_with("an agent step")) {
      const auto* agent = std::get_if<action::Agent>(&step.action);
      at_fault = agent != nullptr && !agent_step_ok(*agent);
    } else if (m.starts_with("an approval")) {
      const auto* approval = std::get_if<action::Approval>(&step.action);
      at_fault = approval != nullptr && !bounded(approval->title, 500);
    } else if (m.starts_with("a step supports")) {
      at_fault = step.action.inputs().size() > kMaxBindings;
    } else {
      for (const Binding& b : step.action.inputs()) {
        if (const auto* literal = std::get_if<binding::Literal>(&b)) {
          at_fault = m.starts_with("a literal") && literal->text.size() > kMaxText;
        } else if (const auto* artifact = std::get_if<binding::Artifact>(&b)) {
          at_fault = m.starts_with("an artifact") && !artifact_ok(*artifact);
        } else if (const auto* input = std::get_if<binding::Input>(&b)) {
          at_fault = m.starts_with("an input binding") && !declares(*input);
        } else if (const auto* from = std::get_if<binding::Step>(&b)) {
          at_fault = m.starts_with("a binding must") &&
                     (previous == nullptr || from->step != previous->id);
        }
        if (at_fault) break;
      }
    }
    if (at_fault) return step.id;
    previous = &step;
  }
  return std::nullopt;
}

std::string section_of(const Draft& d, std::string_view m, bool step_found,
                       const Calendar& calendar) {
  const auto contains = [&](std::string_view part) {
    return m.find(part) != std::string_view::npos;
  };
  if (m.starts_with("an agent step")) return "Task";
  if (m.starts_with("an approval")) return "Question";
  if (m.starts_with("step identifiers") || m.starts_with("an automation needs a name"))
    return "Name";
  if (contains("one to eight")) return "Steps";
  if (m.starts_with("an authority") || m.starts_with("action")) return "Permissions";
  if (step_found) return "Inputs";
  if (contains("input") || contains("binding")) return "Inputs";
  if (const auto* schedule = std::get_if<trigger::Schedule>(&d.trigger))
    if (!schedule->when.normalized(calendar)) return "Start";
  return "Permissions";
}

}  // namespace

VOK_JSON_CODEC_FROM(ValidationIssue, records::kValidationIssue)
VOK_JSON_CODEC_FROM(Draft, records::kDraft)

bool identifier(std::string_view text) {
  if (!bounded(text, 64)) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

vok_core::Expected<Draft, std::string> Draft::validated(const Calendar& calendar) && {
  Draft d = std::move(*this);
  VOK_TRY(check(d, calendar));
  const std::size_t size = VOK_TRY(compact_size(d));
  if (size > kMaxDraftBytes) return refuse(kTooLarge);
  return d;
}

std::vector<ValidationIssue> Draft::validation_issues(const Calendar& calendar) const {
  Draft copy = *this;
  const auto verdict = std::move(copy).validated(calendar);
  if (verdict) return {};
  const std::string& m = verdict.error();
  auto step = step_at_fault(*this, m);
  std::string field = section_of(*this, m, step.has_value(), calendar);
  return {ValidationIssue{.step = std::move(step), .field = std::move(field), .message = m}};
}

vok_core::Expected<Draft, std::string> Draft::storage_validated(const Calendar& calendar) && {
  if (steps.size() > kMaxSteps || inputs.size() > kMaxInputs ||
      authority.actions.size() > kMaxActions)
    return refuse(kStorageCounts);
  std::set<std::string_view> ids;
  for (const Step& step : steps) {
    if (!identifier(step.id) || !ids.insert(step.id).second ||
        step.action.inputs().size() > kMaxBindings)
      return refuse(kStorageSteps);
  }
  const std::size_t size = VOK_TRY(compact_size(*this));
  if (size > kMaxDraftBytes) return refuse(kTooLarge);
  if (!validation_issues(calendar).empty()) return std::move(*this);
  return std::move(*this).validated(calendar);
}

std::vector<ValidationIssue> Draft::activation_issues() const {
  if (!std::holds_alternative<trigger::Schedule>(trigger)) return {};
  for (const Input& input : inputs) {
    if (input.required)
      return {ValidationIssue{.step = std::nullopt,
                              .field = "Execution inputs",
                              .message = std::string(kScheduleInputs)}};
  }
  return {};
}

Result<std::string> Draft::digest() const {
  return detail::digest("v1:", [&](json::Writer& w) { return json::write(w, *this); });
}

}  // namespace vok_orchestrate::automation
