// The kind "run_action": one tool action run for the reference's project through the
// engine's own path (its invocation record, approval rules, the call guard and the adapter),
// answering the invocation record. "approved" (JSON true only) says the person approved this
// call; the engine's rules still decide what that lets run.
//
// The action runs under a turn token of its own, its commit fence, guarded by a request fence
// (vok_host/state.hpp): when the caller stops waiting the token is cancelled, which the action
// sees. A call whose caller still waits finishes the action's pending changes before it
// answers; one whose caller went away leaves the fence armed, which finishes them on a thread
// of its own and logs a failure there, since nobody reads the answer.
#include <array>

#include "context.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/state.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/run.hpp"

namespace vok_host::resource {

namespace {

// The action, its input, and whether the person approved it already.
struct RunActionInput {
  std::string action;
  Value input;
  bool approved = false;
};
constexpr auto kRunActionInput =
    params::record<RunActionInput>(params::field("action", &RunActionInput::action),
                                   params::field("input", &RunActionInput::input),
                                   params::field("approved", &RunActionInput::approved));

Result<Value> run_action_kind(const Context& x, const Call& call, const RunActionInput& asked,
                              const CancelToken& cancel) {
  const vok_runtime::cancel::CancelToken turn;
  const std::string& action = asked.action;
  Value input = asked.input;
  const bool approved = asked.approved;
  const std::string project = call.project.id.str();
  ActionRequestFence fence(turn);
  auto ran = [&] {
    const vok_os::sync::Waker stopped = cancel.on_cancel([turn] { turn.cancel(); });
    return vok_runtime::engine::run_action(
        *x.engine,
        vok_runtime::engine::RunRequest{.project = project,
                                        .action = action,
                                        .input = std::move(input),
                                        .fence = turn.fence(),
                                        .approved = approved},
        turn.sync());
  }();
  if (!cancel.cancelled()) {
    fence.disarm();
    if (auto drained = turn.wait_for_commit(); !drained) return fail(drained.error().message());
  }
  if (!ran) return fail(ran.error().message());
  return answers::json_of(*ran);
}

}  // namespace

std::span<const KindRow> action_rows() {
  // An action runs with the person's rights on this computer: the owner's alone.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::RunAction)
          .owner()
          .by(inputs::reads<kRunActionInput, &run_action_kind>)
          .returns_page("InvocationRecord"),
  });
  return kRows;
}

}  // namespace vok_host::resource
