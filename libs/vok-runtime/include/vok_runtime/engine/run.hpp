// The run pipeline: every action call ends in `run_action`. It records the call before the
// adapter is touched, defers a change that needs a person (the record comes back with status
// pending_approval and nothing ran), books the call with the view's guard, runs the adapter
// and writes the finished record. A returned invocation is ok, failed (the adapter failed,
// which is not an error of the operation) or pending_approval; failures of the machinery come
// back as AgentError. Whether the call runs, waits or is refused is `approval::decide`'s
// answer for the request. The adapter sees `cancel` and, through its run context, the
// request's fence; a call that ends with an error after it was recorded running stays
// running until recovery marks it, except one whose produced files cannot be stored, which is
// recorded failed with that error (a record that says running for a call that ended would say
// so for the rest of the program's life).
//
// Thread safety: runs of one engine may go on at once from any thread. Of several runs of
// one pending record, exactly one claims it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/invocation.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/guard/call_guard.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_runtime::engine {

// One call handed to the run pipeline (`run_action`).
struct RunRequest {
  std::string_view project;
  std::string_view action;
  vok_core::json::BoxedValue input;
  // The turn's commit fence, handed to the adapter through its run context; none outside a
  // turn.
  std::shared_ptr<vok_tools::CommitFence> fence{};
  // The call passed its caller's own approval step: the turn loop's, or a person's answer to
  // a recorded pending approval. A direct request (a person or a client runs an action) has
  // not.
  bool gated = false;
  // The outcome of the caller's approval.
  bool approved = false;
  // The recorded pending invocation the approval was given for, read only when `gated`; it
  // must still describe this very call and be unclaimed.
  std::optional<vok_core::Invocation> pending{};
  // What the call reports while it runs, handed to the adapter's run context (RunCtx::reports).
  std::function<void(std::string_view)> reports{};
  // The caller takes the call's pictures from the engine (`Engine::pictures`, the turn's call
  // stage); a caller that does not leaves none filed there, where nothing would ever free them.
  bool keep_pictures = false;
};

// Runs one call through `engine` (a view: its tools, project, work item, narration and guard).
Result<vok_core::Invocation> run_action(const Engine& engine, RunRequest request,
                                        const vok_os::sync::CancelToken& cancel);
// The invocation as the adapter's atomic publication committed it, if it did. The
// published record must agree with `invocation` in everything the run set before the
// adapter ran (id, action, risk, input, consumed, created_at, pid, pid_start, work,
// narration); otherwise Store ImmutableConflict.
Result<std::optional<vok_core::Invocation>> committed_invocation(
    const Engine& engine, std::string_view project, const vok_core::Invocation& invocation);

}  // namespace vok_runtime::engine
