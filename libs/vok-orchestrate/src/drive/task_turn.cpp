// The turn of a task's attempt in the turn loop (see task_turn.hpp).
#include "vok_orchestrate/drive/task_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/general/results.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_sdk/prepared.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_turn/turn.hpp"

namespace vok_orchestrate::core {

namespace {

constexpr std::string_view kTaskTurnTarget = "vok_orchestrate::orchestrator";

// What of a task's turn could not be recorded: its start, its failure, or its end (answered,
// stopped or interrupted).
struct TurnRecording {
  enum class Lost : std::uint8_t { answered, stopped, interrupted };
  std::optional<std::string> start{};
  std::optional<std::string> failure{};
  Lost lost = Lost::answered;

  // The outcome of admitted work whose end could not be kept (`reason`), with its `answer`.
  Attempt outcome_of(const std::string& answer, const std::string& reason) const {
    switch (lost) {
      case Lost::interrupted:
        return Attempt::failed(fmt::format("the interrupted turn could not be saved: {}", reason));
      case Lost::stopped:
        return attempt::FailedWithAnswer{
            answer, fmt::format("the stopped turn could not be saved: {}", reason)};
      case Lost::answered:
        break;
    }
    return attempt::FailedWithAnswer{
        answer,
        fmt::format("the answer is retained but its conversation could not be saved: {}", reason)};
  }
  // How the attempt ends after the turn `end` (not stopped by the program).
  Attempt outcome(Inner& core, const std::string& task, const vok_turn::TurnEnd& end,
                  bool admitted) const;
};

Attempt TurnRecording::outcome(Inner& core, const std::string& task, const vok_turn::TurnEnd& end,
                               bool admitted) const {
  if (start) return Attempt::failed(fmt::format("could not record the turn start: {}", *start));
  if (const vok_sdk::VokError* error = end.failed()) {
    // Only admitted work's records fail it (the recorder logged another task's).
    if (const auto* lost = error->get<vok_sdk::VokError::ResultNotStored>())
      return outcome_of(lost->answer, lost->reason);
    if (failure) {
      if (admitted)
        return Attempt::failed(
            fmt::format("{}; the failed turn could not be saved: {}", error->message(), *failure));
      vok_os::log::warn(kTaskTurnTarget, "could not record the failed turn",
                        {{"task", task}, {"storage", *failure}});
    }
    return turn_failure(*error, core.tasks().stop_reason(task),
                        vok_runtime::engine::is_stopping(*core.engine()));
  }
  const auto* answered = end.answered();
  if (answered->cancelled) return attempt::Stopped{core.tasks().stopped(task)};
  return attempt::Answered{answered->answer};
}

// Drains the turn's pending changes again until they finish; after each failure the task is
// told to wait and the drain is tried again after a pause, doubled each time up to the most.
// False when the program's stop ended a pause: the changes and the task are left to the next
// start, as a killed process leaves them. Retried past the stop, a drain the store keeps
// failing would hold the program's stop for ever.
bool finish_pending_changes(Inner& core, const TaskTurn& turn) {
  const auto stop = Loading{core}.stop_token();
  auto pause = turn.commit_pause;
  for (;;) {
    const auto committed = turn.cancel.wait_for_commit();
    if (committed) return true;
    // The failing change's own words (the drain carries them as the error's source).
    const std::string why = committed.error().source().value_or(committed.error().message());
    vok_os::log::error(kTaskTurnTarget, "could not finish pending task changes",
                       {{"task", turn.task}, {"error", why}});
    core.tasks().queued(turn.task, record::TaskState::Waiting, std::string(kFinishRetrying));
    if (stop.sleep_for(pause)) return false;
    pause = std::min(pause * 2, turn.commit_most_pause);
  }
}

}  // namespace

Attempt turn_failure(const vok_sdk::VokError& error, const std::optional<Stop>& stop,
                     bool stopping) {
  if (stop) return attempt::Stopped{*stop};
  if (stopping) return attempt::Stopped{stop::Shutdown{}};
  std::string text = error.message();
  bool lasting = false;
  if (const auto* runtime = error.get<vok_sdk::VokError::Runtime>()) {
    const auto& e = runtime->error;
    using vok_runtime::AgentError;
    lasting = e.get<AgentError::UnknownAction>() || e.get<AgentError::ProjectNotFound>() ||
              e.get<AgentError::OutOfCredit>() || e.get<AgentError::Plugin>();
  } else if (const auto* provider = error.get<vok_sdk::VokError::Provider>()) {
    lasting = provider->error.get<vok_model::ProviderError::OutOfCredit>() != nullptr;
  } else if (error.get<vok_sdk::VokError::AdmissionRejected>()) {
    lasting = true;  // the same brief would be refused again
  }
  return lasting ? Attempt::failed(std::move(text)) : Attempt::retry(std::move(text));
}

Attempt run_task_turn(Inner& core, TaskTurn turn) {
  const std::string task = turn.task;
  const std::string agent = turn.agent;

  vok_turn::TurnSetup setup{.approvals = turn.approvals,
                            .execution_mode = turn.settings.mode,
                            .trace_mode = vok_turn::trace::TraceMode::Full};
  // Once the turn's commit was waited for, before anything of it is recorded: the time limit
  // is turned off (a stop it has not made yet never comes), the pending changes are finished,
  // and the run time, the late messages and the outputs are booked. `closed` tells that it
  // ran; `left` that the program's stop ended the finishing.
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  bool left = false;
  const auto book = [&] {
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    (void)core.tasks().update_task(task, [&](record::TaskRecord& r) {
      r.run_ms += static_cast<std::uint64_t>(std::max<std::int64_t>(ran, 0));
    });
    core.turns().keep_late_inputs(task, agent, turn.steering, turn.thread);
    core.turns().collect_outputs(task, agent, turn.scope);
  };
  const auto close_turn = [&] {
    if (std::exchange(closed, true)) return;
    turn.timer.cancel();
    left = !finish_pending_changes(core, turn);
    book();
  };

  vok_turn::TurnControl control{
      .attachments = {.images = turn.images, .pictures = turn.settings.pictures},
      .cancel = turn.cancel,
      .steering = turn.steering,
      // The run time counts from the stored start of the turn.
      .begun = [&started] { started = std::chrono::steady_clock::now(); },
      // The turn's pending changes were finished before it was recorded; a turn that never
      // came to its recording (its start refused) has them drained here, again until they
      // finish. Only the program's stop ends the pauses between, and leaves them as a killed
      // process would: else a store that keeps failing would hold the stop for ever.
      .finishing = {
          .attempts = std::nullopt,
          .pause = turn.commit_pause,
          .most_pause = turn.commit_most_pause,
          .wait = [stop = Loading{core}.stop_token()](
                      std::chrono::milliseconds pause) { return stop.sleep_for(pause); },
          .retrying = {},
          .failed =
              [&core, &task, &closed, timer = turn.timer](std::string_view why) {
                if (closed) return;  // the program's stop ended them already
                timer.cancel();
                vok_os::log::error(kTaskTurnTarget, "could not finish pending task changes",
                                   {{"task", task}, {"error", std::string(why)}});
                core.tasks().queued(task, record::TaskState::Waiting, std::string(kFinishRetrying));
              }},
      .caller_drains = true};
  // The turn's events are logged a step at a time; what the turn's end still holds, right
  // after it.
  std::mutex held_mutex;
  Turns::HeldEvents held;
  const vok_turn::OnEvent on_event = [&](const vok_runtime::events::HarnessEvent& event,
                                         const std::optional<vok_turn::activity::Activity>&) {
    std::lock_guard in_order(held_mutex);
    core.turns().on_agent_event(task, agent, event, held);
  };

  vok_sdk::PreparedTurn prepared{.engine = turn.engine,
                                 .profile = turn.profile,
                                 .router = turn.models->router,
                                 .settings = std::move(turn.settings),
                                 .project = vok_core::ProjectId(turn.scope),
                                 .input = turn.input};
  // What could not be recorded, kept for the attempt's outcome. Admitted work keeps its
  // result before the turn is recorded, so that a process stopped in between restores the turn
  // instead of running it again; a turn the process's stop cut short is recorded as any turn
  // is. Only admitted work's outcome depends on its records: another task's recording failure
  // is logged and its outcome stands.
  TurnRecording kept;
  const bool admitted = turn.submission;
  prepared.start_failed = [&kept, &task,
                           own = turn.own_conversation](const vok_runtime::AgentError& error) {
    if (own) {
      kept.start = error.message();
      return false;
    }
    vok_os::log::warn(kTaskTurnTarget,
                      fmt::format("could not record the turn start: {}", error.message()),
                      {{"task", task}});
    return true;
  };
  prepared.record_failure = [&core, &kept, &close_turn, &left](
                                vok_runtime::session::Session& conversation, std::string_view input,
                                std::string_view error) {
    close_turn();
    if (left) return;  // the turn is left as a killed process leaves it
    if (auto recorded = conversation.fail_turn(*core.engine(), input, error); !recorded)
      kept.failure = recorded.error().message();
  };
  prepared.record =
      [&core, &kept, &task, admitted, &close_turn, &left](
          vok_runtime::session::Session& conversation, std::string_view input,
          const vok_runtime::harness::HarnessOutcome& outcome) -> std::expected<void, std::string> {
    close_turn();
    if (left) return {};  // the turn is left as a killed process leaves it
    kept.lost = !outcome.cancelled    ? TurnRecording::Lost::answered
                : outcome.interrupted ? TurnRecording::Lost::interrupted
                                      : TurnRecording::Lost::stopped;
    // A turn cut off by its agent's suspension is not the work's result: the task goes on
    // once resumed, and its next turn's answer is the one retained.
    const auto why = core.tasks().stop_reason(task);
    const bool suspended = kept.lost == TurnRecording::Lost::stopped && why &&
                           std::holds_alternative<stop::Suspend>(*why);
    std::optional<std::string> failed;
    if (!admitted || kept.lost == TurnRecording::Lost::interrupted || suspended) {
      if (auto recorded = conversation.record_turn(*core.engine(), input, outcome); !recorded)
        failed = recorded.error().message();
    } else if (auto saved = general::save_work_result(core, task, conversation, input, outcome);
               !saved) {
      failed = saved.error().message();
    }
    if (!failed) return {};
    if (admitted) return std::unexpected(std::move(*failed));
    vok_os::log::warn(kTaskTurnTarget,
                      kept.lost == TurnRecording::Lost::answered
                          ? "could not record the turn"
                          : "could not record the stopped turn",
                      {{"task", task}, {"error", *failed}});
    return {};
  };
  const vok_turn::TurnEnd end = vok_turn::run_prepared_turn(
      std::move(prepared), turn.conversation, turn.brief, std::move(setup), control, on_event);
  {
    std::lock_guard in_order(held_mutex);
    core.turns().log_held(held);
  }

  // A turn that never came to its recording books its run time, late messages and outputs
  // now.
  if (!std::exchange(closed, true)) {
    turn.timer.cancel();
    book();
  }

  // The program stopped before the pending changes finished: they and the task wait for the
  // next start, as after a kill.
  if (left || end.stopped) return attempt::Stopped{stop::Shutdown{}};
  return kept.outcome(core, task, end, admitted);
}

}  // namespace vok_orchestrate::core
