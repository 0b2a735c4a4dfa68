// The changes awaiting approval that a run takes up again (see pending_kept.hpp).
#include "vok_orchestrate/runs/pending_kept.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::runs {

namespace {

namespace json = vok_core::json;

// What is known of the run a record was asked for.
enum class PendingOwner { none, run, unknown };

// A record that cannot be judged is left pending; the warning says which and why.
PendingOwner pending_unjudged(const vok_core::Invocation& call, const std::string& error) {
  vok_os::log::warn(kRunsTarget, "a change awaiting approval was left for its work to judge",
                    {{"invocation", call.id.str()}, {"error", error}});
  return PendingOwner::unknown;
}

// The run `id`, when it exists and can still go on: `step`, when given, is one of its steps.
PendingOwner pending_run(const vok_store::Store& store, const vok_core::Invocation& call,
                         std::string_view id, std::optional<std::string_view> step) {
  const auto stored = store.records().get(automation::kRunKind, id);
  if (!stored) return pending_unjudged(call, stored.error().message());
  if (!*stored) return PendingOwner::none;
  const auto run = json::from_value<automation::Run>(**stored);
  if (!run) return pending_unjudged(call, run.error().message());
  if (automation::is_final(run->phase)) return PendingOwner::none;
  if (step && std::ranges::none_of(
                  run->steps, [&](const automation::StepExecution& s) { return s.id == *step; }))
    return PendingOwner::none;
  return PendingOwner::run;
}

PendingOwner pending_owner(const vok_store::Store& store, const vok_core::Invocation& call) {
  if (!call.work || call.work->empty()) return PendingOwner::none;
  const std::string_view work = *call.work;
  // A run's step turn: "{run}/{step}".
  if (const auto slash = work.find('/'); slash != std::string_view::npos)
    return pending_run(store, call, work.substr(0, slash), work.substr(slash + 1));
  // A task working for a run.
  const auto stored = store.records().get(record::kTaskKind, work);
  if (!stored) return pending_unjudged(call, stored.error().message());
  if (!*stored) return PendingOwner::none;
  const auto task = json::from_value<record::TaskRecord>(**stored);
  if (!task) return pending_unjudged(call, task.error().message());
  if (!task->run || record::is_finished(task->state)) return PendingOwner::none;
  return pending_run(store, call, *task->run, std::nullopt);
}

}  // namespace

bool run_resumes_pending(const vok_runtime::engine::Engine& engine, std::string_view,
                         const vok_core::Invocation& call) {
  return pending_owner(*engine.store(), call) != PendingOwner::none;
}

}  // namespace vok_orchestrate::runs
