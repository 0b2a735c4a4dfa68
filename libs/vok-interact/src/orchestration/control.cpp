// The one door of orchestration requests and the wording of their outcomes (see control.hpp).
#include "vok_interact/orchestration/control.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {

namespace {

namespace orch = vok_orchestrate;
using vok_turn::report::Report;
using vok_turn::report::Tone;

// The person, as every change made for them names them.
constexpr std::string_view kControlUser = "user";
// How long a quoted objective, title or goal may be in an outcome line.
constexpr std::size_t kControlQuoted = 60;

// Carries out one orchestration request and words what came of it. The entry function visits the
// request with an applier, whose overload for that kind calls the orchestrator's team, threads,
// schedules or work role and wraps the answer as an outcome; the outcome's report then turns it
// into lines for the person. A failed call leaves through VOK_TRY before an outcome is made, so an
// outcome stands for a request that was accepted, though a cancelled task may still be stopping.
std::string control_in_quotes(std::string_view text) {
  return "\"" + vok_turn::fmt::clip(text, kControlQuoted) + "\"";
}

// Text of white space alone counts as blank, so it is refused like an empty one.
bool control_blank(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}

ControlOutcome control_text(std::string line) {
  return ControlOutcome{ControlOutcome::Text{std::move(line)}};
}

// Made for a single visit and holding the orchestrator by reference, so it must not outlive it.
// The calls are const because the applier itself does not change; the orchestrator does.
struct ControlApply {
  orch::Orchestrator& o;
  // Read by the cancel request alone, for how long to wait.
  ControlLimits limits;

  // The person's task for `agent`, submitted as it is: every request is a new task (nothing
  // is recognised as a repeat), and one that reports into a chat is that chat's hand-off.
  Result<ControlOutcome> control_submitted(std::string agent, orch::spec::TaskSpec spec) const {
    return ControlOutcome{
        ControlOutcome::Task{VOK_TRY(o.team().submit(std::move(agent), std::move(spec)))}};
  }

  Result<ControlOutcome> operator()(request::NewAgent r) const {
    return ControlOutcome{ControlOutcome::Agent{VOK_TRY(o.team().spawn(std::move(r.spec)))}};
  }
  Result<ControlOutcome> operator()(request::Task r) const {
    // Refused before anything is submitted, so no task is left behind by a blank objective.
    if (control_blank(r.spec.objective))
      return std::unexpected(InteractError("a task needs an objective"));
    return control_submitted(std::move(r.agent), std::move(r.spec));
  }
  Result<ControlOutcome> operator()(request::Cancel r) const {
    // False is not a failure: the cancel was asked for but the task had not stopped within the
    // wait, and the outcome says so instead of claiming it is cancelled.
    if (!VOK_TRY(o.team().control().cancel_and_wait(r.task, limits.cancel_wait)))
      return ControlOutcome{ControlOutcome::Stopping{std::move(r.task)}};
    return control_text(fmt::format("cancelled {}", r.task));
  }
  Result<ControlOutcome> operator()(request::Retry r) const {
    VOK_TRY(o.team().control().retry(r.task));
    return control_text(fmt::format("running {} again", r.task));
  }
  Result<ControlOutcome> operator()(request::Pause r) const {
    VOK_TRY(o.team().control().suspend(r.agent));
    return control_text(fmt::format("{} paused", r.agent));
  }
  Result<ControlOutcome> operator()(request::Resume r) const {
    VOK_TRY(o.team().control().resume(r.agent));
    return control_text(fmt::format("{} resumed", r.agent));
  }
  Result<ControlOutcome> operator()(request::End r) const {
    VOK_TRY(o.team().control().terminate(r.agent));
    return control_text(fmt::format("{} ended", r.agent));
  }
  Result<ControlOutcome> operator()(request::Message r) const {
    if (control_blank(r.text)) return std::unexpected(InteractError("a message needs text"));
    // The agent's name is passed without a move because the outcome below still needs it; the
    // thread and the text are not used again. The answer tells whether the message went into a
    // running task or is kept for the next one.
    const bool live = VOK_TRY(o.threads().message(std::string(kControlUser), r.agent,
                                                  std::move(r.thread), std::move(r.text), {}));
    return ControlOutcome{ControlOutcome::Message{std::move(r.agent), live}};
  }
  // Blank text is not refused here; it goes on together with its context.
  Result<ControlOutcome> operator()(request::ContextMessage r) const {
    const bool live =
        VOK_TRY(o.threads().message(std::string(kControlUser), r.agent, std::move(r.thread),
                                    std::move(r.text), std::move(r.context)));
    return ControlOutcome{ControlOutcome::Message{std::move(r.agent), live}};
  }
  Result<ControlOutcome> operator()(request::StopSchedule r) const {
    // The line is worded from the facts that stop() returns, so the schedule need not be looked up
    // after it is gone.
    const orch::ScheduleFacts removed = VOK_TRY(o.schedules().stop(r.schedule));
    return control_text(removed.agent + " no longer runs " + control_in_quotes(removed.objective));
  }
  Result<ControlOutcome> operator()(request::PauseSchedule r) const {
    const orch::ScheduleFacts paused = VOK_TRY(o.schedules().pause(r.schedule));
    return control_text("paused " + control_in_quotes(paused.objective));
  }
  Result<ControlOutcome> operator()(request::ResumeSchedule r) const {
    const orch::ScheduleFacts resumed = VOK_TRY(o.schedules().resume(r.schedule));
    // A schedule with no next run ends its line with ", next " and nothing after it.
    return control_text(control_in_quotes(resumed.objective) + " runs " + resumed.says + ", next " +
                        resumed.next_label.value_or(""));
  }
  Result<ControlOutcome> operator()(request::RunSchedule r) const {
    const std::string started = VOK_TRY(o.schedules().run_now(r.schedule));
    // The id returned by run_now may belong to a task or to an automation run. The task is tried
    // first; if neither is found, the lookup of the run supplies the error.
    if (o.team().task(started)) return ControlOutcome{ControlOutcome::Task{started}};
    orch::AutomationRun run = VOK_TRY(o.schedules().automation_run(started));
    return ControlOutcome{ControlOutcome::Execution{std::move(run.id), std::move(run.work),
                                                    std::move(run.conversation)}};
  }
  Result<ControlOutcome> operator()(request::AddItem r) const {
    return ControlOutcome{ControlOutcome::Item{VOK_TRY(
        o.work().add_work(std::string(kControlUser), std::move(r.title), std::move(r.change)))}};
  }
  Result<ControlOutcome> operator()(request::ChangeItem r) const {
    return ControlOutcome{ControlOutcome::Item{VOK_TRY(
        o.work().change_work(std::string(kControlUser), std::move(r.item), std::move(r.change)))}};
  }
  Result<ControlOutcome> operator()(request::RemoveItem r) const {
    // The removed item comes back from the call, which gives the line its title when the request
    // held just an id.
    const orch::board::WorkItem removed = VOK_TRY(o.work().remove_work(r.item));
    return control_text("removed " + control_in_quotes(removed.title));
  }
  Result<ControlOutcome> operator()(request::GiveItem r) const {
    // The item is read first because the new task is made from it: its title becomes the objective
    // and its id ties the task to the item. An unknown id ends here, before anything is submitted.
    const std::optional<orch::board::WorkItem> item = o.work().work_item(r.item);
    if (!item) return std::unexpected(InteractError(fmt::format("no board item `{}`", r.item)));
    orch::spec::TaskSpec spec(item->title);
    spec.item = item->id;
    return control_submitted(std::move(r.agent), std::move(spec));
  }
  Result<ControlOutcome> operator()(request::ChangeBoard r) const {
    return ControlOutcome{ControlOutcome::Board{VOK_TRY(
        o.work().change_board(std::string(kControlUser), std::move(r.board), std::move(r.goal)))}};
  }
  Result<ControlOutcome> operator()(request::RemoveBoard r) const {
    const orch::board::Board removed = VOK_TRY(o.work().remove_board(r.board));
    return control_text("removed the board " + control_in_quotes(removed.goal));
  }
  Result<ControlOutcome> operator()(request::Answer r) const {
    // Each decision other than Deny is worded as "allowed".
    VOK_TRY(o.team().answer_question(r.task, r.question, r.decision));
    return control_text(fmt::format("{}: {}", r.task,
                                    r.decision == ApprovalDecision::Deny ? "declined" : "allowed"));
  }
};

}  // namespace

// Each kind of outcome becomes one line, except a started task, which gets a second, muted line
// with the command to follow it.
Report ControlOutcome::report() const {
  Report r;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Agent>) {
          r.say(Tone::Success, fmt::format("{} is ready", k.agent.name));
        } else if constexpr (std::is_same_v<K, Task>) {
          r.say(Tone::Success, fmt::format("started task {}", k.task));
          r.say(Tone::Muted, fmt::format("Follow it with /agents {}", k.task));
        } else if constexpr (std::is_same_v<K, Execution>) {
          r.say(Tone::Success, fmt::format("started execution {}", k.id));
        } else if constexpr (std::is_same_v<K, Message>) {
          // The wording depends on delivery: a live message reached a task in progress, the other
          // waits for the agent's next one.
          r.say(Tone::Success, k.live ? fmt::format("sent into {}'s running task", k.agent)
                                      : fmt::format("kept for {}'s next task", k.agent));
        } else if constexpr (std::is_same_v<K, Item>) {
          r.say(Tone::Success, orch::board::line(k.item));
        } else if constexpr (std::is_same_v<K, Board>) {
          r.say(Tone::Success, fmt::format("{} · {}", k.board.goal, k.board.id));
        } else if constexpr (std::is_same_v<K, Text>) {
          r.say(Tone::Success, k.text);
        } else {
          // Makes the last branch name its kind, so a new kind of outcome without a branch fails
          // to compile and is not reported as still stopping.
          static_assert(std::is_same_v<K, Stopping>);
          // A warning, unlike the other kinds, because the request has not yet had its full
          // effect.
          r.say(Tone::Warning, fmt::format("{} is still stopping", k.task));
        }
      },
      kind);
  return r;
}

Result<ControlOutcome> control(orch::Orchestrator& orchestrator, Control request,
                               ControlLimits limits) {
  // The request is moved into the visit, so the overload that takes it owns it and can move its
  // fields on. A request kind without an overload does not compile.
  return std::visit(ControlApply{orchestrator, limits}, std::move(request));
}

}  // namespace vok_interact::orchestration
