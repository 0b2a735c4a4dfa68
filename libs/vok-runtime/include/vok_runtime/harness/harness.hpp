// vok_runtime::harness::Harness: one agent turn, made from the model router and the turn's
// settings.
//
// A caller (the chat layer, an orchestrated task attempt, an automation turn) fills one
// `TurnSettings` with designated initializers, makes one harness from the router and those
// settings, then runs exactly one turn with `run_turn`. The harness tidies the settings once
// when it is made (see `TurnSettings`) and never changes them after: during the turn it is
// only read. The tokens, the steering queue, the approval gate and the guard are shared
// handles whose other copies the caller keeps to cancel, steer or approve.
//
// The stages of a turn (model calls, the call stage, the opening context, reply checks …)
// are free functions of this namespace taking the harness as their first argument, each in
// a header of its own; they read the settings through `settings()`.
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
#include "vok_runtime/goal.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/rules/selection.hpp"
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

// Spelled out once here: inside `TurnSettings` the members `cancel`, `rules` and `guard`
// hide the namespaces of the same names.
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

// Everything a turn is told besides its model router. Every member has its default, so a
// caller names only what it sets. The harness tidies what it is given once, when it is made:
//   conversation, skills  blank (white space only, Unicode's included): unset
//   focus                 an empty focus: unset
//   rules                 a selection with no rules in it and none held back: unset
//   done_before           only the changes that succeeded are kept, in their order
//   cut_short             only the changes are kept, in their order
// Everything else is kept as given (a goal of none is no goal). The settings the environment
// holds are read where the turn's caller is composed (the facade's builder), never here.
struct TurnSettings {
  // ---- what the turn is about ----
  std::string chat{};                               // the conversation's key
  std::optional<Goal> goal{};                       // the request the turn works towards
  std::optional<std::string> conversation{};        // the digest of earlier turns
  std::optional<vok_core::Focus> focus{};           // what the person looks at
  std::vector<vok_model::Picture> pictures{};       // pictures sent with the message
  std::optional<RuleSelection> rules{};             // the rules chosen for the turn
  std::optional<std::string> skills{};              // the skills catalog text
  std::vector<vok_core::Invocation> done_before{};  // changes earlier turns made
  std::vector<vok_core::Invocation> cut_short{};    // changes earlier turns left unfinished

  // ---- how it runs ----
  std::uint64_t max_steps = 40;                   // step limit of the turn
  std::optional<std::uint32_t> context_budget{};  // none: derived from the model per request
  std::uint64_t preload = 2;                      // best-matching actions loaded at the start
  bool ready_list = true;                         // show the list of loaded actions
  vok_model::resilience::RetryPolicy retry{};     // retries of model calls
  bool planner = false;                           // draft a plan before a non-trivial turn
  bool critic = true;                             // let a reviewer revise a failed answer
  bool allow_mutate = false;                      // changes may run without asking
  bool present = false;                           // offer the `present` meta-tool
  bool expects_work = true;                       // a first reply that reads as a note goes back
  vok_core::action::ExecutionMode mode = vok_core::action::ExecutionMode::Manual;

  // ---- handles the caller shares ----
  std::shared_ptr<ApprovalGate> approvals{};  // none: no person can be asked
  std::shared_ptr<CallGuard> guard{};         // the guard the turn's calls pass
  std::optional<TurnToken> cancel{};          // the turn's own token
  std::optional<TurnToken> stopping{};        // the application's stop token
  std::optional<Steering> steering{};         // messages sent while the turn runs
  // What a running call reports (its output as it comes), with the call's id, for the person
  // watching the turn: called from the tools' threads while a call runs, never after it ended;
  // the text is whole UTF-8. Empty: nobody watches.
  std::function<void(std::string_view call, std::string_view text)> tool_output{};

  // The text, one blank and the focused surface's path when the focus has a surface with a
  // path; otherwise the text unchanged.
  std::string with_focus(std::string text) const;
};

class Harness {
 public:
  // The settings tidied as `TurnSettings` says; `{}` gives every default: no conversation,
  // goal, focus, rules or skills; 40 steps; no fixed budget (derived from the model); two
  // actions preloaded, the ready list shown.
  explicit Harness(ModelRouter router, TurnSettings settings = {});

  const ModelRouter& router() const { return router_; }
  const TurnSettings& settings() const { return settings_; }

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
  // model that ended it. `sink` receives every event in order; an empty one drops them.
  Result<HarnessOutcome> run_turn(const engine::Engine& engine,
                                  const profile::AgentProfile& profile,
                                  const vok_core::ProjectId& project, std::string_view input,
                                  const events::EventSink& sink) const;

 private:
  ModelRouter router_;
  TurnSettings settings_;
};

}  // namespace vok_runtime::harness
