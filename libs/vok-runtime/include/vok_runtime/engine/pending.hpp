// Deferred approvals: a change recorded before a person is asked about it, and declined when
// the person says no. The approved run of such a record goes through the run pipeline
// (run.hpp, `RunRequest::pending`); a record whose asking process is gone is settled by
// recovery (recovery.hpp).
//
// Thread safety: every function may be called from any thread on a shared engine or its views;
// the store's conditional transitions decide between callers racing for one record.
#pragma once

#include <string_view>

#include "vok_core/invocation.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::engine {

// Records a change before a person is asked about it: a new invocation with status
// pending_approval, the resolved input, the descriptor's fingerprint and the view's work
// and narration. UnknownAction when the project-less tool snapshot lacks the action;
// NotAllowed "only a change can await approval" for an action that is not a change; the
// guard's Deny as NotAllowed with its reason (Ask goes on).
Result<vok_core::Invocation> pending_approval(const Engine& engine, std::string_view project,
                                              std::string_view action, Value input);
// Declines the pending record the caller holds (status denied, finished now), only while
// the stored record is still exactly that one; otherwise NotAllowed "the approval's action
// changed before it was declined".
Status deny_pending(const Engine& engine, std::string_view project,
                    const vok_core::Invocation& pending);

}  // namespace vok_runtime::engine
