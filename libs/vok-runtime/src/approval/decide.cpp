// The approval decision of one tool call (see decide.hpp for the rule).
#include "vok_runtime/approval/decide.hpp"

#include "vok_runtime/approval/protected_folders.hpp"

namespace vok_runtime::approval {

namespace {

using Kind = guard::Verdict::Kind;

// Settles from the call facts whether a tool call runs, is asked about or is refused, without
// asking anyone itself. A guard denial comes first, then calls that do not mutate, then the
// standing of the guard or the caller. What is still open is asked when can_ask holds and refused
// otherwise.
Decision refused(Refusal refusal, std::string reason) {
  return Decision{.route = Route::Refuse, .refusal = refusal, .reason = std::move(reason)};
}

// Whether the caller's own standing lets a change run without a person, with no guard.
bool caller_allows(const CallFacts& f, const vok_core::ActionDescriptor& d) {
  const bool plain = f.allow_mutate && !(d.ask_each_time || (d.once_a_turn && f.can_ask));
  // When nobody can be asked, auto mode covers just the actions marked auto_eligible.
  const bool automatic = f.auto_mode && !d.ask_each_time && (f.can_ask || d.auto_eligible);
  return f.approved || plain || automatic || f.granted;
}

}  // namespace

Decision decide(const CallFacts& f) {
  if (f.verdict && f.verdict->kind == Kind::Deny) return refused(Refusal::Guard, f.verdict->reason);
  const vok_core::ActionDescriptor* d = f.action;
  if (!d || d->risk != vok_core::RiskTier::Mutate) {
    if (f.verdict && f.verdict->kind == Kind::Ask)
      return refused(Refusal::NoGuardedRoute, std::string(kNoGuardedRoute));
    return Decision{};
  }
  bool runs = f.person_approved;
  const bool person_only =
      d->person_only || (f.input && writes_protected(d->name, *f.input, f.workspace));
  // A cut-short or person-only call skips the guard's allow and the caller's standing alike, so
  // past this point nothing but person_approved lets it run.
  if (!runs && !f.cut_short && !person_only) {
    if (!f.verdict)
      runs = caller_allows(f, *d);
    else
      runs = f.verdict->kind == Kind::Allow;
  }
  if (runs) return Decision{};
  if (f.can_ask) return Decision{.route = Route::Ask, .refusal = Refusal::None, .reason = {}};
  return refused(Refusal::NoApprover, {});
}

}  // namespace vok_runtime::approval
