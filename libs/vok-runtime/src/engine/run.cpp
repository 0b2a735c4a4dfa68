// The run pipeline every action call ends in: the call is checked against the view and its
// approval, recorded before the adapter is touched, booked with the call guard, run with
// its run context, and its outcome stored; plus the read-back of an adapter's atomic
// publication.
#include "vok_runtime/engine/run.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/decide.hpp"
#include "vok_runtime/approval/protected_folders.hpp"
#include "vok_runtime/engine/inputs.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/workspace/pre_change.hpp"
#include "vok_runtime/workspace/store_blobs.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

namespace {

using guard::Verdict;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::RiskTier;

constexpr std::string_view kReviewedChanged = "the reviewed action changed before execution";
constexpr std::string_view kAlreadyClaimed = "another execution already claimed this approval";
constexpr std::string_view kDeclined = "this approval was declined";
constexpr std::string_view kNotCommitted = "Atomic publication was not committed";

// A tool hands back what it read or ran, which may be any bytes, while the call's record is
// written as JSON, which refuses ill-formed UTF-8: such a record would fail the call with a
// store error and end the turn. Each ill-formed sequence becomes U+FFFD instead; a well-formed
// output is kept as it is, without a copy.
Value recorded_output(Value output) {
  if (vok_core::json::well_formed(output)) return output;
  vok_core::json::ValueWriter repaired(vok_core::json::InvalidUtf8::replace);
  VOK_MUST(repaired.value(output));  // texts are repaired, nothing else can fail
  return repaired.take();
}

std::string recorded_error(std::string error) {
  if (vok_core::text::valid_utf8(error)) return error;
  return vok_core::text::lossy_utf8(error);
}

AgentError immutable_conflict() {
  return AgentError(vok_store::StoreError(vok_store::StoreError::ImmutableConflict{}));
}

// The approval decision of a call in the pipeline: run (true), wait for a person (false), or
// a refusal as NotAllowed with the decision's reason. `verdict` is the guard's answer, null
// without a guard; `workspace` the project folder, null when the call names no project file.
// The pipeline can always ask: it records the call as waiting.
Result<bool> gate(const Verdict* verdict, const vok_core::ActionDescriptor& d, const Value& input,
                  const std::filesystem::path* workspace, bool gated, bool approved) {
  const auto decision = approval::decide({.action = &d,
                                          .input = &input,
                                          .workspace = workspace,
                                          .verdict = verdict,
                                          .approved = approved,
                                          .person_approved = gated && approved,
                                          .can_ask = true});
  if (decision.route == approval::Route::Refuse)
    return std::unexpected(AgentError::not_allowed(decision.reason));
  return decision.route == approval::Route::Run;
}

// The pending record must still await its approval and describe this very call and the
// action as it is now. A record that was declined or already ran is never run again, even
// when it is handed over exactly as stored.
Status agrees(const Invocation& pending, std::string_view action, const Value& input,
              const std::optional<std::string>& work, const vok_core::ActionDescriptor& d) {
  if (pending.status == InvocationStatus::Denied)
    return std::unexpected(AgentError::not_allowed(std::string(kDeclined)));
  if (pending.status != InvocationStatus::PendingApproval)
    return std::unexpected(AgentError::not_allowed(std::string(kAlreadyClaimed)));
  const bool same = pending.action == action && vok_core::json::equal(pending.input, input) &&
                    pending.work == work && pending.risk == d.risk;
  if (!same) return std::unexpected(AgentError::not_allowed(std::string(kReviewedChanged)));
  const std::string fingerprint = VOK_TRY(descriptor_fingerprint(d));
  if (pending.descriptor != fingerprint)
    return std::unexpected(AgentError::not_allowed(std::string(kReviewedChanged)));
  return {};
}

// The adapter's answer; an exception escaping it is the Tool error "`<action>` crashed: …".
vok_tools::Result<vok_tools::ActionOutput> run_adapter(const Registry& tools,
                                                       std::string_view action, Value input,
                                                       const vok_tools::RunCtx& ctx,
                                                       const vok_os::sync::CancelToken& cancel) {
  std::string cause;
  try {
    return tools.run(action, std::move(input), ctx, cancel);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (const char* text) {
    cause = text ? text : "";
  } catch (const std::string& text) {
    cause = text;
  } catch (...) {
  }
  if (cause.empty()) cause = "unknown cause";
  return std::unexpected(
      vok_tools::AdapterError::Tool{fmt::format("`{}` crashed: {}", action, cause)});
}

// The engine's own record of a call whose adapter did not publish one: the adapter's answer
// (or its failure) written on the invocation and stored. Answers the pictures to file for the
// caller (`keep` says whether it takes them) once the run has succeeded.
Result<std::vector<vok_tools::Picture>> record_answer(
    const Engine& engine, std::string_view project, Invocation& invocation,
    vok_tools::Result<vok_tools::ActionOutput> outcome, bool keep,
    const vok_os::sync::CancelToken& cancel) {
  const vok_store::Store& store = *engine.store();
  std::vector<vok_tools::Picture> pictures;
  if (outcome) {
    invocation.command = std::move(outcome->command);
    invocation.effect = std::move(outcome->effect);
    if (keep) pictures = std::move(outcome->pictures);
    if (auto kept = workspace::keep_produced(store, engine.sniffers(), project, invocation,
                                             outcome->produced);
        !kept) {
      // The record is finished as failed with the store's error, not left running for the
      // next start's recovery; the store just failed, so that write may fail too.
      invocation.mark_failed(recorded_error(kept.error().message()));
      if (auto put = store.invocations().put(project, invocation); !put)
        vok_os::log::warn("vok_runtime::engine", "a failed call's record could not be written",
                          {{"invocation", invocation.id.str()}, {"error", put.error().message()}});
      return std::unexpected(std::move(kept.error()));
    }
    invocation.mark_ok(recorded_output(std::move(outcome->output)));
  } else if (invocation.risk == RiskTier::Mutate && cancel.cancelled() && is_stopping(engine)) {
    // A change the program's stop cut short may or may not have happened: it is recorded as
    // interrupted, as a killed process's call is at the next start, so that it is not made
    // again without the person.
    invocation.mark_failed(std::string(vok_core::invocation::kInterrupted));
  } else {
    invocation.mark_failed(recorded_error(outcome.error().message()));
  }
  VOK_TRY(store.invocations().put(project, invocation));
  return pictures;
}

}  // namespace

Result<Invocation> run_action(const Engine& engine, RunRequest request,
                              const vok_os::sync::CancelToken& cancel) {
  const CallScope& scope = engine.scope();
  const auto& store = engine.store();
  const std::string_view project = request.project;
  const std::string_view action = request.action;
  // The pending record as the caller holds it: the claim replaces it only while the stored
  // record is still exactly this.
  std::optional<Invocation> expected;
  if (request.gated && request.pending) expected = std::move(request.pending);

  if (scope.project && *scope.project != project)
    return std::unexpected(AgentError::ProjectScopeMismatch{});

  const Registry tools = tools_for(engine, project);
  const std::optional<vok_core::ActionDescriptor> descriptor = tools.descriptor(action);
  if (!descriptor) return std::unexpected(AgentError::UnknownAction{std::string(action)});

  Invocation invocation;
  if (expected) {
    VOK_TRY(agrees(*expected, action, request.input, scope.work, *descriptor));
    invocation = *expected;
  } else {
    Value resolved = VOK_TRY(action_input(engine, project, std::move(*request.input)));
    invocation = Invocation::create(action, descriptor->risk, std::move(resolved));
    std::string fingerprint = VOK_TRY(descriptor_fingerprint(*descriptor));
    invocation.descriptor = std::move(fingerprint);
    invocation.work = scope.work;
    invocation.narration = scope.narration;
  }

  // The guard and the adapter see this copy.
  Value call_input = invocation.input;
  if (call_input.is_object()) {
    const auto it = call_input.find("artifact");
    // A pending record deferred by this pipeline already lists the artifact.
    if (it != call_input.end() && it->is_string()) {
      vok_core::ArtifactId consumed(it->get<std::string>());
      if (std::ranges::find(invocation.consumed, consumed) == invocation.consumed.end())
        invocation.consumed.push_back(std::move(consumed));
    }
  }

  // The guard judges the call as it runs now, whatever a caller asked it before.
  std::optional<Verdict> asked;
  if (scope.guard) asked = scope.guard->check(action, call_input, &*descriptor);
  const Verdict* verdict = asked ? &*asked : nullptr;
  // A files change is judged by where its path lands in the project folder, links followed.
  std::optional<std::filesystem::path> folder;
  if (approval::changes_file(action)) folder = VOK_TRY(workspace::workspace_dir(*store, project));
  if (!VOK_TRY(gate(verdict, *descriptor, call_input, folder ? &*folder : nullptr, request.gated,
                    request.approved))) {
    invocation.status = InvocationStatus::PendingApproval;
    // The asking process, so recovery can tell an approval still open from one left behind.
    invocation.pid = static_cast<std::uint32_t>(::getpid());
    invocation.pid_start = process::own_start();
    VOK_TRY(store->invocations().create(project, invocation));
    return invocation;
  }

  invocation.status = InvocationStatus::Running;
  invocation.pid = static_cast<std::uint32_t>(::getpid());
  invocation.pid_start = process::own_start();
  std::optional<guard::Reservation> reservation;
  if (scope.guard) {
    reservation.emplace(std::string(project), invocation, scope.guard);
    if (auto booked = reservation->prepare(); !booked) return std::unexpected(booked.error());
  }

  if (expected) {
    if (!VOK_TRY(store->invocations().transition(project, *expected, invocation)))
      return std::unexpected(AgentError::not_allowed(std::string(kAlreadyClaimed)));
  } else {
    VOK_TRY(store->invocations().create(project, invocation));
  }

  if (reservation)
    if (auto started = reservation->started(); !started) return std::unexpected(started.error());

  auto intent = std::make_shared<vok_tools::AtomicPublicationIntent>();
  const workspace::StoreBlobs blobs(store);
  if (!folder) folder = VOK_TRY(workspace::workspace_dir(*store, project));
  const vok_tools::RunCtx ctx = vok_tools::RunCtx(blobs)
                                    .with_workspace(std::move(*folder))
                                    .with_work(scope.work, scope.continuing)
                                    .with_invocation(invocation.id.str())
                                    .with_project(std::string(project))
                                    .with_commit_fence(std::move(request.fence))
                                    .with_atomic_publication(intent)
                                    .with_reports(std::move(request.reports));

  auto outcome = run_adapter(tools, action, std::move(call_input), ctx, cancel);
  std::vector<vok_tools::Picture> pictures;  // filed for the caller once the run succeeded

  if (intent->requested()) {
    // The adapter writes its final record itself, together with its outputs; the engine
    // only fails a record the adapter left running, and keeps nothing of the output.
    if (auto committed = VOK_TRY(committed_invocation(engine, project, invocation))) {
      invocation = std::move(*committed);
    } else {
      const std::string text = outcome ? std::string(kNotCommitted) : outcome.error().message();
      if (VOK_TRY(store->invocations().fail_running_if_unchanged(project, invocation, text))) {
        auto stored = VOK_TRY(store->invocations().get(project, invocation.id.str()));
        if (!stored) return std::unexpected(immutable_conflict());
        invocation = std::move(*stored);
      } else {
        auto late = VOK_TRY(committed_invocation(engine, project, invocation));
        if (!late) return std::unexpected(immutable_conflict());
        invocation = std::move(*late);
      }
    }
  } else {
    pictures = VOK_TRY(record_answer(engine, project, invocation, std::move(outcome),
                                     request.keep_pictures, cancel));
  }

  if (reservation)
    if (auto finished = reservation->finish(invocation); !finished)
      return std::unexpected(finished.error());
  // Filed only for a run that hands its invocation back: a failed run's caller has no id to
  // take them by.
  if (!pictures.empty()) engine.pictures()->file(invocation.id.str(), std::move(pictures));
  return invocation;
}

Result<std::optional<Invocation>> committed_invocation(const Engine& engine,
                                                       std::string_view project,
                                                       const Invocation& invocation) {
  auto loaded = VOK_TRY(engine.store()->guarded().load_publication(project, invocation.id.str()));
  if (!loaded) return std::optional<Invocation>();
  const Invocation& published = loaded->invocation;
  // The store keeps the free texts scrubbed of credentials: the call's own input and
  // narration are compared in that form.
  Value input = invocation.input;
  vok_store::scrub::scrub_all(input);
  const std::optional<std::string> narration =
      invocation.narration ? std::optional(vok_store::scrub::scrub(*invocation.narration))
                           : std::nullopt;
  const bool agrees =
      published.id == invocation.id && published.action == invocation.action &&
      published.risk == invocation.risk && vok_core::json::equal(published.input, input) &&
      published.consumed == invocation.consumed && published.created_at == invocation.created_at &&
      published.pid == invocation.pid && published.pid_start == invocation.pid_start &&
      published.work == invocation.work && published.narration == narration;
  if (!agrees) return std::unexpected(immutable_conflict());
  return std::optional<Invocation>(std::move(loaded->invocation));
}

}  // namespace vok_runtime::engine
