// Action kinds, steps and delivery semantics with their JSON forms.
#include "drovik_core/actions/action.hpp"

#include <array>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

constexpr std::array<std::string_view, 21> kActionNames = {
    "click",    "double-click", "right-click", "triple-click", "set-value", "focus",  "expand",
    "collapse", "select",       "toggle",      "check",        "uncheck",   "scroll", "scroll-to",
    "press",    "key-down",     "key-up",      "type",         "clear",     "hover",  "drag"};

constexpr auto kOutcomes = json::vocabulary<ActionStepOutcome>({
    {"attempted", ActionStepOutcome::attempted},
    {"skipped", ActionStepOutcome::skipped},
    {"succeeded", ActionStepOutcome::succeeded},
});

constexpr auto kMechanisms = json::vocabulary<StepMechanism>({
    {"semantic_api", StepMechanism::semantic_api},
    {"physical_synthetic", StepMechanism::physical_synthetic},
});

}  // namespace

json::Status json_write(json::Writer& w, const ActionStepOutcome& v) {
  return kOutcomes.write(w, v);
}
json::Status json_read(const json::In& in, ActionStepOutcome& out) {
  return kOutcomes.read(in, out);
}
json::Status json_write(json::Writer& w, const StepMechanism& v) {
  return kMechanisms.write(w, v);
}
json::Status json_read(const json::In& in, StepMechanism& out) {
  return kMechanisms.read(in, out);
}

namespace {

constexpr auto kStep =
    json::record<ActionStep>("struct ActionStep", json::field("label", &ActionStep::label),
                             json::field("outcome", &ActionStep::outcome),
                             json::field("mechanism", &ActionStep::mechanism).optional(),
                             json::field("verified", &ActionStep::verified).optional());

}  // namespace

VOK_JSON_CODEC_FROM(ActionStep, kStep)

std::string_view action_kind_name(ActionKind kind) {
  return kActionNames[static_cast<std::size_t>(kind)];
}

bool is_keyboard_action(ActionKind k) {
  return k == ActionKind::press || k == ActionKind::key_down || k == ActionKind::key_up ||
         k == ActionKind::type;
}

bool is_click_like(ActionKind k) {
  return k == ActionKind::click || k == ActionKind::double_click || k == ActionKind::right_click ||
         k == ActionKind::triple_click;
}

bool is_recoverable_action(ActionKind k) {
  switch (k) {
    case ActionKind::focus:
    case ActionKind::scroll_to:
    case ActionKind::press:
    case ActionKind::key_down:
    case ActionKind::key_up:
      return false;
    default:
      return true;
  }
}

bool is_verified_kind(ActionKind k) {
  switch (k) {
    case ActionKind::set_value:
    case ActionKind::expand:
    case ActionKind::collapse:
    case ActionKind::toggle:
    case ActionKind::check:
    case ActionKind::uncheck:
    case ActionKind::type:
    case ActionKind::clear:
      return true;
    default:
      return false;
  }
}

DeliveryDisposition delivery_of(DeliverySemantics s) {
  return static_cast<DeliveryDisposition>(static_cast<std::uint8_t>(s));
}

DeliverySemantics semantics_of(DeliveryDisposition d) {
  return static_cast<DeliverySemantics>(static_cast<std::uint8_t>(d));
}

json::Status json_write(json::Writer& w, const DeliverySemantics& v) {
  VOK_TRY(w.begin_object());
  VOK_TRY(w.key("delivery"));
  VOK_TRY(json::write(w, delivery_of(v)));
  VOK_TRY(w.key("retry"));
  VOK_TRY(json::write(w, implied_retry(delivery_of(v))));
  return w.end_object();
}

json::Status json_read(const json::In& in, DeliverySemantics& out) {
  std::optional<json::In> delivery_in;
  std::optional<json::In> retry_in;
  if (in.kind() == json::Kind::object) {
    VOK_TRY(in.each([&](const json::In& member) -> json::Status {
      if (member.key() == "delivery") delivery_in = member;
      if (member.key() == "retry") retry_in = member;
      return {};
    }));
  }
  if (!delivery_in) return std::unexpected(json::missing_field("delivery"));
  if (!retry_in) return std::unexpected(json::missing_field("retry"));
  DeliveryDisposition delivery{};
  VOK_TRY(json::read(*delivery_in, delivery));
  RetryDisposition retry{};
  VOK_TRY(json::read(*retry_in, retry));
  if (retry != implied_retry(delivery))
    return std::unexpected(json::Error::data("delivery and retry dispositions are inconsistent"));
  out = semantics_of(delivery);
  return {};
}

bool contains_any(const std::vector<std::string>& available,
                  std::initializer_list<std::string_view> wanted) {
  for (const std::string_view w : wanted)
    for (const auto& a : available)
      if (a == w) return true;
  return false;
}

bool contains_any(const std::vector<std::string>& available,
                  const std::vector<std::string_view>& wanted) {
  for (const std::string_view w : wanted)
    for (const auto& a : available)
      if (a == w) return true;
  return false;
}

}  // namespace drovik_core
