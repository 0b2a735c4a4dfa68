// vok_runtime::harness::Harness: the settings of one agent turn and the turn's runner.
//
// A caller (the chat layer, an orchestrated task attempt, an automation turn) makes one
// harness per turn with the model router, fills it through the by-value builder steps below
// and the public direct settings, then runs exactly one turn with `run_turn`. During the
// turn the harness is only read; the tokens, the steering queue, the approval gate and the
// guard are shared handles whose other copies the caller keeps to cancel, steer or approve.
//
// The stages of a turn (model calls, the call stage, the opening context, reply checks …)
// are free functions of this namespace taking the harness as their first argument, each in
// a header of its own.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/surface.hpp"
#include "vok_model/message.hpp"
#include "vok_model/resilience/retry_policy.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/rules/selection.hpp"
#include "vok_runtime/session/goal.hpp"
#include "vok_runtime/steer/steering.hpp"

namespace vok_os::env {
class Vars;
}  // namespace vok_os::env
namespace vok_runtime::approval {
class ApprovalGate;
}
namespace vok_runtime::guard {
class CallGuard;
}
namespace vok_runtime::engine {
class Engine;
}
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

// Spelled out once here: inside the class the member functions `cancel`, `rules`, `guard`
// and `router` hide the namespaces of the same names.
using TurnToken = vok_runtime::cancel::CancelToken;
using RuleSelection = vok_runtime::rules::RuleSelection;
using ModelRouter = vok_runtime::router::ModelRouter;
using ApprovalGate = vok_runtime::approval::ApprovalGate;
using CallGuard = vok_runtime::guard::CallGuard;
using Goal = vok_runtime::session::Goal;
using Steering = vok_runtime::steer::Steering;

// How many best-matching actions a turn loads at its start: VOK_PRELOAD_ACTIONS, else 2.
std::uint64_t preload_from(const vok_os::env::Vars& vars);
// Whether the list of loaded actions is shown: off only for VOK_READY_LIST exactly "0".
bool ready_list_from(const vok_os::env::Vars& vars);

class Harness {
 public:
  // Every default: no conversation, goal, focus, rules or skills; 40 steps; no fixed budget
  // (derived from the model); two actions preloaded, the ready list shown. The settings the
  // environment holds are read where the turn's caller is composed (the facade's builder).
  explicit Harness(ModelRouter router);

  // Builder steps: each takes the harness by value, replaces the field it names and
  // returns the harness.
  Harness chat(std::string key) &&;
  Harness goal(std::optional<Goal> goal) &&;                   // replaces, even with none
  Harness conversation(std::optional<std::string> digest) &&;  // blank: unset
  Harness focus(std::optional<vok_core::Focus> focus) &&;      // empty focus: unset
  Harness pictures(std::vector<vok_model::Picture> pictures) &&;
  Harness rules(std::optional<RuleSelection> selection) &&;         // nothing in it: unset
  Harness skills(std::optional<std::string> catalog) &&;            // blank: unset
  Harness done_before(std::vector<vok_core::Invocation> calls) &&;  // mutate + ok only
  Harness cut_short(std::vector<vok_core::Invocation> calls) &&;    // mutate only
  Harness approvals(std::shared_ptr<ApprovalGate> gate) &&;
  Harness guard(std::shared_ptr<CallGuard> guard) &&;
  Harness cancel(TurnToken token) &&;
  Harness stopping(TurnToken token) &&;
  Harness steering(Steering queue) &&;

  const ModelRouter& router() const { return router_; }
  const std::string& chat() const { return chat_; }
  const std::optional<Goal>& goal() const { return goal_; }
  const std::optional<std::string>& conversation() const { return conversation_; }
  const std::optional<vok_core::Focus>& focus() const { return focus_; }
  const std::vector<vok_model::Picture>& pictures() const { return pictures_; }
  const std::optional<RuleSelection>& rules() const { return rules_; }
  const std::optional<std::string>& skills() const { return skills_; }
  const std::vector<vok_core::Invocation>& done_before() const { return done_before_; }
  const std::vector<vok_core::Invocation>& cut_short() const { return cut_short_; }
  const std::shared_ptr<ApprovalGate>& approvals() const { return approvals_; }
  const std::shared_ptr<CallGuard>& guard() const { return guard_; }
  const std::optional<TurnToken>& cancel() const { return cancel_; }
  const std::optional<TurnToken>& stopping() const { return stopping_; }
  const std::optional<Steering>& steering() const { return steering_; }

  // Direct settings.
  std::uint64_t max_steps = 40;                 // step limit of the turn
  std::optional<std::uint32_t> context_budget;  // none: derived from the model per request
  std::uint64_t preload = 2;                    // best-matching actions loaded at the start
  bool ready_list = true;                       // show the list of loaded actions
  vok_model::resilience::RetryPolicy retry;     // retries of model calls
  bool planner = false;                         // draft a plan before a non-trivial turn
  bool critic = true;                           // let a reviewer revise a failed answer
  bool allow_mutate = false;                    // changes may run without asking
  bool present = false;                         // offer the `present` meta-tool
  bool expects_work = true;                     // a first reply that reads as a note goes back
  vok_core::action::ExecutionMode mode = vok_core::action::ExecutionMode::Manual;

  // The text, one blank and the focused surface's path when the focus has a surface with a
  // path; otherwise the text unchanged.
  std::string with_focus(std::string text) const;

  // The turn's own token or the application's stop token is cancelled (one atomic read
  // each).
  bool is_cancelled() const;
  // `interrupted` when only the stop token ended the turn, `cancelled` in every other case.
  events::HarnessEvent stopped_event() const;
  // A vok_os::sync token cancelled as soon as either token is, for its waits; a token
  // that never fires when the harness has neither.
  vok_os::sync::CancelToken stop_token() const;

  // Runs `work(stop)`, a blocking step that returns early when `stop` (the token of
  // `stop_token`) fires, and answers its result — or none when the turn was stopped first:
  // before the step began or while it ran (a result that came with the stop is dropped).
  template <class F>
  requires std::invocable<F&, const vok_os::sync::CancelToken&>
  auto cancellable(F&& work) const
      -> std::optional<std::invoke_result_t<F&, const vok_os::sync::CancelToken&>> {
    if (is_cancelled()) return std::nullopt;
    auto stop = stop_token();
    auto result = work(stop);
    if (stop.cancelled() || is_cancelled()) return std::nullopt;
    return result;
  }

  // Runs one turn (see turn.cpp): the outcome, or the error of the store, the engine or the
  // model that ended it.
  Result<HarnessOutcome> run_turn(const engine::Engine& engine,
                                  const profile::AgentProfile& profile,
                                  const vok_core::ProjectId& project, std::string_view input,
                                  const events::EventSink& sink) const;

 private:
  ModelRouter router_;
  std::string chat_;
  std::optional<Goal> goal_;
  std::optional<std::string> conversation_;
  std::optional<vok_core::Focus> focus_;
  std::vector<vok_model::Picture> pictures_;
  std::optional<RuleSelection> rules_;
  std::optional<std::string> skills_;
  std::vector<vok_core::Invocation> done_before_;
  std::vector<vok_core::Invocation> cut_short_;
  std::shared_ptr<ApprovalGate> approvals_;
  std::shared_ptr<CallGuard> guard_;
  std::optional<TurnToken> cancel_;
  std::optional<TurnToken> stopping_;
  std::optional<Steering> steering_;
};

}  // namespace vok_runtime::harness
