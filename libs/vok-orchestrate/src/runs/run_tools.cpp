// The "agents" tool of a turn inside an automation step (see run_tools.hpp).
#include "vok_orchestrate/runs/run_tools.hpp"

#include <algorithm>
#include <utility>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/ownership.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/children.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using record::TaskRecord;
using vok_os::sync::CancelToken;
using vok_tools::AdapterError;
using vok_tools::Value;

namespace {

// Carries out the "agents" actions of a step's turn: it checks the request, waits until the chosen
// children have ended, and hands back their results. Both actions end in `wait_for`, which parks
// either the delegating task or the step's slots, runs `run_tools_wait`, and undoes the parking
// afterwards. That wait alternates between reading the task records and sleeping on the core's
// event feed, and cancels the run's tasks once the run may no longer act here. Files of finished
// children are shared into the caller's scope before the answer names them. One child that ended
// in another state than Done turns the whole answer into an error.
constexpr std::size_t kMaxWaited = 32;
constexpr std::string_view kWaitCancelled = "the wait was cancelled";

AdapterError run_tools_failed(const OrchError& e) {
  return AdapterError::Tool{e.message()};
}

// The final records of `ids` in their order once every one has ended (the live record, else
// the stored one); none while one is open.
Result<std::optional<std::vector<TaskRecord>>> run_tools_ended(
    core::Inner& core, const std::vector<std::string>& ids) {
  std::vector<TaskRecord> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // The core's own record comes first and the store is read only for a task it does not hold;
    // `here` keeps that difference for the liveness check below.
    std::optional<TaskRecord> task = core.tasks().task(id);
    const bool here = task.has_value();
    if (!here) {
      const auto value = VOK_TRY(core.store().records().get(record::kTaskKind, id));
      if (!value) return std::unexpected(OrchError(OrchError::UnknownTask{id}));
      task = VOK_TRY(json::from_value<TaskRecord>(*value));
    }
    if (!record::is_finished(task->state)) {
      // Started once and held by no live process: nothing will end it.
      if (!here && task->attempts > 0 && !core::has_live_holder(*task))
        return std::unexpected(
            OrchError::not_allowed("work execution stopped; reconnect to resume the saved task"));
      // "Not yet" is a success without a value, apart from any error. The pass stops at the first
      // open task, so with A done, B open and C unknown, C is reported as unknown only after B has
      // ended.
      return std::optional<std::vector<TaskRecord>>();
    }
    out.push_back(std::move(*task));
  }
  return std::optional(std::move(out));
}

// Whether the run may still act here (its guard's currency check: driven by this runtime,
// open and not asked to stop); the refusal when it may not.
std::optional<OrchError> run_tools_stale(core::Inner& core, std::string_view run, bool general) {
  // The guard is built for this one check. The waiting loop uses only whether a refusal came back,
  // not its text.
  auto current = RunGuard(arc(core), std::string(run), general).ensure_current();
  if (current) return std::nullopt;
  return std::move(current).error();
}

// Waits for every child in `ids` to end. Woken by the core's events: any event may be a
// child's end (the records are read again, from memory where the core holds them), an
// `automation` event of the run (or a lag, or `kRunReread` without one, for another process's
// change) reads the run: once it may no longer act here, its tasks are cancelled, which ends
// them and the wait.
Result<std::optional<std::vector<TaskRecord>>> run_tools_wait(core::Inner& core,
                                                              std::string_view run, bool general,
                                                              const std::vector<std::string>& ids,
                                                              const CancelToken& cancel) {
  // Subscribing comes before the first read of the records, so that a child ending between that
  // read and the sleep still wakes the loop. In the other order its end could go unnoticed until
  // the deadline.
  core::Feed::Receiver feed = core.events().subscribe();
  // Keeps the cancellation to a single time; afterwards the loop only waits for the cancelled
  // tasks to end.
  bool stopped = false;
  // The first pass checks the run too, since it may have been stopped before the subscription and
  // no event would tell of it.
  bool look_at_run = true;
  // An absolute time, so a steady flow of unrelated events cannot push the next check of the run
  // further away. It is renewed only when it has passed.
  auto deadline = vok_os::sync::Clock::now() + kRunReread;
  for (;;) {
    if (cancel.cancelled()) return std::nullopt;
    // Ended children are looked at before the run: once the last one has ended its record is
    // returned, even if the run has been stopped meanwhile.
    if (auto ended = VOK_TRY(run_tools_ended(core, ids))) return ended;
    if (look_at_run && !stopped && run_tools_stale(core, run, general)) {
      stopped = true;
      cancel_run_tasks(core, run);
      // Reads the records again at once, since the cancellation may already have ended the tasks.
      continue;
    }
    look_at_run = false;
    auto got = feed.recv_until(cancel, deadline);
    if (!got) {
      switch (got.error().reason) {
        case vok_os::sync::WaitError::cancelled:
          return std::nullopt;
        case vok_os::sync::WaitError::closed:
          // A closed feed has no more events to wait for, so the rest of the interval is slept out
          // here to keep the loop from spinning. `sleep_for` returns true when the wait was
          // cancelled; otherwise this goes on as a time-out.
          if (cancel.sleep_for(deadline - vok_os::sync::Clock::now())) return std::nullopt;
          [[fallthrough]];
        case vok_os::sync::WaitError::timed_out:
          deadline = vok_os::sync::Clock::now() + kRunReread;
          look_at_run = true;
          break;
        default:  // lagged behind: something may have been missed
          look_at_run = true;
          break;
      }
      continue;
    }
    const auto* sent = std::get_if<event::OrchEvent>(&*got);
    if (sent == nullptr) {  // a resync
      look_at_run = true;
      continue;
    }
    const auto* changed = std::get_if<event::kind::Automation>(&sent->kind);
    // An event of another kind or another run still leads to a new read of the records at the top
    // of the loop, but spares the check of the run.
    look_at_run = changed != nullptr && changed->run == run;
  }
}

// Unparks the delegating task however its wait ends.
class RunToolsUnpark {
 public:
  RunToolsUnpark(core::Inner& core, std::string task, std::vector<std::string> on)
      : core_(core), task_(std::move(task)), on_(std::move(on)) {
    // Uses the members, because the parameters have been moved from. The destructor unparks the
    // same task and ids, and with copying deleted each park is matched by one unpark.
    core_.waits().park(task_, on_);
  }
  RunToolsUnpark(const RunToolsUnpark&) = delete;
  RunToolsUnpark& operator=(const RunToolsUnpark&) = delete;
  ~RunToolsUnpark() { core_.waits().unpark(task_, on_); }

 private:
  core::Inner& core_;
  std::string task_;
  std::vector<std::string> on_;
};

Result<Value> run_tools_result(const TaskRecord& task) {
  Value out = Value::object();
  out["task"] = task.id;
  out["agent"] = task.owner;
  out["state"] = std::string(record::as_str(task.state));
  // A missing result or error stays in the answer as an empty value, so the keys are the same for
  // each task.
  out["result"] = task.result ? Value(*task.result) : Value();
  out["error"] = task.error ? Value(*task.error) : Value();
  out["files"] = VOK_TRY(json::to_value(task.outputs));
  return out;
}

}  // namespace

RunTools::RunTools(std::shared_ptr<core::Inner> core, automation::Run run, std::string step,
                   std::optional<std::string> parent, StepSlots slots)
    : core_(std::move(core)),
      run_(std::move(run)),
      step_(std::move(step)),
      parent_(std::move(parent)),
      slots_(std::move(slots)) {}

std::string RunTools::name() {
  return "agents";
}

std::vector<vok_tools::ActionDescriptor> RunTools::actions() {
  // A run without agents has nobody to delegate to, so no action is offered.
  if (run_.agents.empty()) return {};
  std::vector<std::string> delegates;
  for (const auto& [name, spec] : run_.agents) delegates.push_back(name);
  std::vector<vok_tools::ActionDescriptor> out;
  for (vok_tools::ActionDescriptor& d : tools::delegation_actions(delegates))
    out.push_back(run_descriptor(std::move(d)));
  return out;
}

vok_tools::Result<vok_tools::ActionOutput> RunTools::run(std::string_view action, Value input,
                                                         const vok_tools::RunCtx& ctx,
                                                         const CancelToken& cancel) {
  core::Inner* const core = core_.get();

  if (action == "agents.delegate") {
    // A missing `wait` or `wait: true` passes; `wait: false` is refused before anything is
    // admitted.
    if (input.is_object())
      if (const auto wait = input.find("wait"); wait != input.end() && *wait != Value(true))
        return std::unexpected(
            AdapterError::bad_input(action, "an automation waits for every delegated task"));
    if (!ctx.invocation)
      return std::unexpected(
          AdapterError::bad_input(action, "delegation needs its running invocation"));
    // Admission comes first because the start needs its receipt; a refused admission starts
    // nothing.
    auto child = admit_reserved_child(*core, run_.id, step_, parent_, *ctx.invocation, input);
    if (!child) return std::unexpected(run_tools_failed(child.error()));
    if (auto started = general::execute_work(*core, child->receipt); !started)
      return std::unexpected(run_tools_failed(started.error()));
    return wait_for(*core, action, {child->task}, cancel);
  }

  if (action == "agents.wait") {
    // For input that is not an object `listed` is only a filler, and the next test refuses such
    // input before looking at it.
    const auto listed = input.is_object() ? input.find("tasks") : input.end();
    if (!input.is_object() || listed == input.end())
      return std::unexpected(
          AdapterError::bad_input(action, json::missing_field("tasks").message()));
    auto ids = json::from_value<std::vector<std::string>>(*listed);
    if (!ids) return std::unexpected(AdapterError::bad_input(action, ids.error().message()));
    // Checked before the transaction, which reads one record per id. Duplicates are not merged:
    // the same id given twice counts as two and yields two results.
    if (ids->empty() || ids->size() > kMaxWaited)
      return std::unexpected(
          AdapterError::bad_input(action, "choose one to 32 tasks from this step"));
    // All ids are checked before the wait begins, so a single foreign one refuses the whole list.
    auto checked = core->store().records().transact(
        core->project(), [&](vok_store::records::RecordTransaction& tx) -> Status {
          for (const std::string& id : *ids) {
            const auto stored = VOK_TRY(tx.get_record(kChildKind, id));
            if (!stored)
              return std::unexpected(
                  OrchError::not_allowed("that task was not delegated by this step"));
            const Child child = VOK_TRY(json::from_value<Child>(*stored));
            // The parent must match as well: a turn without a parent task can wait only for
            // children that have none, not for those delegated by a task within the same step.
            if (child.run != run_.id || child.step != step_ || child.parent != parent_)
              return std::unexpected(
                  OrchError::not_allowed("that task belongs to another delegation"));
          }
          return {};
        });
    if (!checked) return std::unexpected(run_tools_failed(checked.error()));
    return wait_for(*core, action, *ids, cancel);
  }

  return std::unexpected(AdapterError::UnknownAction{std::string(action)});
}

vok_tools::Result<vok_tools::ActionOutput> RunTools::wait_for(core::Inner& core,
                                                              std::string_view action,
                                                              const std::vector<std::string>& ids,
                                                              const CancelToken& cancel) {
  Result<std::optional<std::vector<TaskRecord>>> waited = std::optional<std::vector<TaskRecord>>();
  if (parent_) {
    const RunToolsUnpark parked(core, *parent_, ids);
    waited = run_tools_wait(core, run_.id, false, ids, cancel);
  } else {
    // The slots are parked for the length of the wait, and `unpark_step_slots` is called whatever
    // the wait returned, a failure or a cancellation included.
    if (slots_) park_step_slots(slots_);
    waited = run_tools_wait(core, run_.id, true, ids, cancel);
    if (slots_) {
      const auto may_go_on = [&] { return RunGuard(arc(core), run_.id, true).ensure_current(); };
      // The last wait to end checks the run before it takes the permits back; one that ends
      // while another is in force returns what it waited for.
      if (auto taken = unpark_step_slots(core, slots_, may_go_on, cancel); !taken && waited)
        return std::unexpected(run_tools_failed(taken.error()));
    }
  }
  if (!waited) return std::unexpected(run_tools_failed(waited.error()));
  if (!*waited) return std::unexpected(AdapterError::Tool{std::string(kWaitCancelled)});

  auto scope = parent_scope(core, run_.id, step_, parent_);
  if (!scope) return std::unexpected(run_tools_failed(scope.error()));
  Value results = Value::array();
  for (const TaskRecord& task : **waited) {
    // Records come in the order of `ids`, so the first one not Done decides the error. With A done
    // and B failed, A's files have been shared by then but its result is dropped.
    if (task.state != record::TaskState::Done) {
      // The run fails closed from here: its guard keeps the child's failure.
      std::string failure = task.error.value_or("a delegated task did not complete");
      // The guard gets the text first, since the next line moves it away.
      RunGuard(arc(core), run_.id, !parent_).fail(failure);
      return std::unexpected(AdapterError::Tool{std::move(failure)});
    }
    if (!task.execution_scope)
      return std::unexpected(AdapterError::bad_input(action, "the child has no execution scope"));
    std::vector<std::string> files;
    files.reserve(task.outputs.size());
    for (const record::ArtifactRef& ref : task.outputs) files.push_back(ref.id);
    // Sharing comes before the result is built, so the file ids it lists are available in the
    // caller's scope.
    if (auto shared = core.runs().share_artifacts(*task.execution_scope, *scope, files); !shared)
      return std::unexpected(run_tools_failed(shared.error()));
    auto result = run_tools_result(task);
    if (!result) return std::unexpected(run_tools_failed(result.error()));
    results.push_back(std::move(*result));
  }
  Value out = Value::object();
  out["results"] = std::move(results);
  return vok_tools::ActionOutput(std::move(out));
}

}  // namespace vok_orchestrate::runs
