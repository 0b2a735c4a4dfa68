// The point publication service (publication.hpp).
#include "vok_design_host/publication/publication.hpp"

#include <thread>
#include <utility>

#include "vok_core/error_kinds.hpp"

namespace vok_design_host::publication {

namespace {

namespace project = vok_design::project;
using vok_design::history::Receipt;
using Kind = RecordWriteError::Kind;

std::unexpected<RecordWriteError> indeterminate(std::string text) {
  return std::unexpected(RecordWriteError::indeterminate(std::move(text)));
}

// The display of the refusal a gone change stands for.
std::string gone_text(const Steps& steps) {
  // The text goes through a rejected error and back out through `message()`, so the person sees
  // the same wording as when the refusal is returned directly.
  return RecordWriteError::rejected(steps.gone).message();
}

// The lookup after driving: anything but the receipt needs recovery.
Outcome<Receipt> after_driving(const Steps& steps) {
  // By now the engine has reported the change as finished, so a lookup that fails or finds no
  // receipt contradicts it. Each such case becomes indeterminate and never rejected, because a
  // rejection would say that nothing was published.
  auto looked = steps.lookup();
  if (!looked) return indeterminate(looked.error().message());
  return std::visit(
      vok_core::Overloaded{
          [](found::Receipt& r) -> Outcome<Receipt> { return std::move(r.receipt); },
          [](found::Failure& f) -> Outcome<Receipt> { return indeterminate(std::move(f.text)); },
          [](found::Nothing) -> Outcome<Receipt> { return indeterminate(std::string(kNoReceipt)); },
          [&](found::Gone) -> Outcome<Receipt> { return indeterminate(gone_text(steps)); },
      },
      *looked);
}

// The lookup after a preparation refused a repeated identity: the receipt of the same change
// published before, else that refusal.
Outcome<Receipt> after_repeat(const Steps& steps, const RecordWriteError& refusal) {
  auto looked = steps.lookup();
  const auto failed = [&](const std::string& why) {
    // Both causes are kept in one text: the refusal comes first, then why the check could not
    // settle it. The result is indeterminate, since the identity was used and its outcome is
    // unknown.
    return indeterminate(refusal.message() + "; receipt check failed: " + why);
  };
  if (!looked) return failed(looked.error().message());
  // Only a clear `Nothing` gives back the original refusal: the lookup worked and holds no receipt
  // for this change.
  return std::visit(
      vok_core::Overloaded{
          [](found::Receipt& r) -> Outcome<Receipt> { return std::move(r.receipt); },
          [&](found::Failure& f) -> Outcome<Receipt> { return failed(f.text); },
          [&](found::Nothing) -> Outcome<Receipt> { return std::unexpected(refusal); },
          [&](found::Gone) -> Outcome<Receipt> { return failed(gone_text(steps)); },
      },
      *looked);
}

// Steps the bound change until it ends or the budget runs out. Every step uses one attempt, busy
// or not: with 3 attempts, two busy answers and one advance use them all, and the result is that
// recovery is needed.
Outcome<Receipt> drive(const Steps& steps, const project::V2PublicationBinding& binding,
                       const Budget& budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget.deadline;
  for (int left = budget.attempts; left > 0; --left) {
    // Checked between steps only, so a step under way is never cut short and may end after the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto step = steps.step(binding);
    if (!step) {
      if (step.error().kind() == Kind::busy) {
        // Only a busy project is waited for; after an advance the next step follows at once.
        std::this_thread::sleep_for(budget.pause);
        continue;
      }
      // The change is already prepared, so a failed step does not show whether it took effect. The
      // kind of the error is therefore replaced by indeterminate and only its text is kept.
      return indeterminate(step.error().message());
    }
    switch (*step) {
      case project::V2BoundStep::advanced:
        continue;
      // A revoked change has a known end, so this is a plain refusal and no recovery is asked for.
      case project::V2BoundStep::revoked:
        return std::unexpected(RecordWriteError::rejected(std::string(kRevoked)));
      case project::V2BoundStep::finalized:
      case project::V2BoundStep::settled:
        return after_driving(steps);
    }
  }
  return indeterminate(std::string(kNeedsRecovery));
}

// The person's change as the lookup of its receipt sees it.
Outcome<Found> person_found(Outcome<project::V2PersonResolution> resolved) {
  // A resolution that could not be made stays an error of the lookup itself, and `after_driving`
  // and `after_repeat` handle it before they look at what was found.
  if (!resolved) return std::unexpected(resolved.error());
  return std::visit(
      vok_core::Overloaded{
          [](project::person_resolutions::Committed& c) -> Found {
            return found::Receipt{std::move(c.receipt)};
          },
          [](project::person_resolutions::Unrecorded) -> Found { return found::Nothing{}; },
          [](project::person_resolutions::Revoked) -> Found { return found::Gone{}; },
      },
      *resolved);
}

Outcome<Found> keep_found(Outcome<project::V2KeepResolution> resolved) {
  if (!resolved) return std::unexpected(resolved.error());
  if (auto* kept = std::get_if<project::keep_resolutions::Kept>(&*resolved))
    return found::Receipt{std::move(kept->receipt)};
  // A pending keep has no receipt yet and counts as nothing found. Whatever is neither kept nor
  // pending counts as gone.
  if (std::holds_alternative<project::keep_resolutions::Pending>(*resolved))
    return found::Nothing{};
  return found::Gone{};
}

// The step function holds a reference to `source` and a view of `owner`, so both must outlive the
// returned steps. The callers below meet this by publishing before they return. They must also
// fill in `prepare` and `lookup`, which are left unset here.
Steps engine_steps(const vok_design::core_source::CoreSource& source, std::string_view owner) {
  Steps s;
  s.step = [&source, owner](const project::V2PublicationBinding& binding) {
    return vok_design::project::recover_v2_bound_step(source, owner, binding);
  };
  s.gone = std::string(kRevoked);
  return s;
}

}  // namespace

// A change is driven only when its preparation returned a binding, the handle by which the engine
// steps it. An applied change answers with its saved receipt at once.
Outcome<Receipt> publish(const Steps& steps, const Budget& budget) {
  project::V2Preparation prepared = steps.prepare();
  if (prepared.outcome) {
    if (auto* applied = std::get_if<project::prepare_outcomes::AlreadyApplied>(&*prepared.outcome))
      return std::move(applied->receipt);
    if (!prepared.binding) return indeterminate(std::string(kNoIdentity));
    return drive(steps, *prepared.binding, budget);
  }
  const RecordWriteError& failure = prepared.outcome.error();
  // An indeterminate preparation may have staged the change. With a binding it can be driven to a
  // definite end; without one there is nothing to step, and the failure is returned as it is.
  if (failure.kind() == Kind::indeterminate) {
    if (prepared.binding) return drive(steps, *prepared.binding, budget);
    return std::unexpected(failure);
  }
  // Both the kind and the exact detail text must match. Other refusals mean that this change was
  // not accepted, so no receipt is looked for.
  if (failure.kind() == Kind::rejected && failure.detail() == kIdentityUsed)
    return after_repeat(steps, failure);
  return std::unexpected(failure);
}

Outcome<Receipt> keep(const vok_design::core_source::CoreSource& source, std::string_view owner,
                      std::string_view proposal_id, std::string_view patch_digest) {
  Steps s = engine_steps(source, owner);
  s.prepare = [&] {
    return vok_design::project::prepare_v2_keep_bound(source, owner, proposal_id, patch_digest);
  };
  s.lookup = [&] {
    return keep_found(
        vok_design::project::resolve_v2_keep_receipt(source, owner, proposal_id, patch_digest));
  };
  // Replaces the default text set by `engine_steps`, so it has to come after that call.
  s.gone = std::string(kProposalGone);
  return publish(s);
}

Outcome<Receipt> manual(const vok_design::core_source::CoreSource& source, std::string_view owner,
                        const vok_design::model::Command& command) {
  Steps s = engine_steps(source, owner);
  s.prepare = [&] { return vok_design::project::prepare_v2_manual_bound(source, owner, command); };
  s.lookup = [&] {
    return person_found(vok_design::project::resolve_v2_manual_receipt(source, owner, command));
  };
  return publish(s);
}

Outcome<Receipt> history(const vok_design::core_source::CoreSource& source, std::string_view owner,
                         const vok_design::model::HistoryCommand& command) {
  Steps s = engine_steps(source, owner);
  s.prepare = [&] { return vok_design::project::prepare_v2_history_bound(source, owner, command); };
  s.lookup = [&] {
    return person_found(vok_design::project::resolve_v2_history_receipt(source, owner, command));
  };
  return publish(s);
}

Outcome<Receipt> fragment(const vok_design::core_source::CoreSource& source, std::string_view owner,
                          const vok_design::model::Command& command) {
  Steps s = engine_steps(source, owner);
  s.prepare = [&] {
    return vok_design::project::prepare_v2_fragment_bound(source, owner, command);
  };
  // A fragment import is prepared in its own way, but its receipt is resolved as a manual
  // command's.
  s.lookup = [&] {
    return person_found(vok_design::project::resolve_v2_manual_receipt(source, owner, command));
  };
  return publish(s);
}

}  // namespace vok_design_host::publication
