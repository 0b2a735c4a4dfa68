// Invocation records, their status and outside effects: JSON forms, making and finishing a
// record, and its duration.
#include "vok_core/invocation.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"

namespace vok_core::invocation {

namespace {

// The strings are the JSON form as well as the display text, because text() and the codec below
// share this table. Changing one changes both what is written and what is accepted.
constexpr auto kStatus = json::vocabulary<InvocationStatus>({
    {"pending_approval", InvocationStatus::PendingApproval},
    {"running", InvocationStatus::Running},
    {"ok", InvocationStatus::Ok},
    {"failed", InvocationStatus::Failed},
    {"denied", InvocationStatus::Denied},
});

constexpr auto kEffectState = json::vocabulary<ExternalEffectState>({
    {"confirmed", ExternalEffectState::Confirmed},
    {"unconfirmed", ExternalEffectState::Unconfirmed},
});

}  // namespace

std::string_view text(InvocationStatus s) {
  return kStatus.text(s);
}
std::string_view text(ExternalEffectState s) {
  return kEffectState.text(s);
}

VOK_JSON_CODEC_FROM(InvocationStatus, kStatus)
VOK_JSON_CODEC_FROM(ExternalEffectState, kEffectState)

Invocation Invocation::create(std::string_view action, RiskTier risk, Value input) {
  Invocation inv;
  inv.id = InvocationId::create();
  inv.action = std::string(action);
  inv.risk = risk;
  inv.input = std::move(input);
  // A Mutate action has to wait for approval, while any other tier counts as running from the
  // moment its record is made.
  inv.status =
      risk == RiskTier::Mutate ? InvocationStatus::PendingApproval : InvocationStatus::Running;
  inv.created_at = time::DateTime::now();
  return inv;
}

void Invocation::mark_ok(Value out) {
  output = std::move(out);
  status = InvocationStatus::Ok;
  finished_at = time::DateTime::now();
}

// Like mark_ok, this sets the finish time together with the status, which is what gives
// duration_ms a value.
void Invocation::mark_failed(std::string err) {
  error = std::move(err);
  status = InvocationStatus::Failed;
  finished_at = time::DateTime::now();
}

// Empty until the record has a finish time, so a pending or running invocation has no duration.
std::optional<std::int64_t> Invocation::duration_ms() const {
  if (!finished_at) return std::nullopt;
  return time::millis_between(created_at, *finished_at);
}

// True for a Mutate invocation that is still marked Running, or whose error text is exactly
// kInterrupted. Other tiers never count.
bool Invocation::cut_short() const {
  if (risk != RiskTier::Mutate) return false;
  return status == InvocationStatus::Running || (error && *error == kInterrupted);
}

}  // namespace vok_core::invocation
