// Recovery after a restart: calls left running, and changes left awaiting approval, by a
// process that died are marked failed (a change whose work keeps its question and answer in
// the store is left pending for that work to resume, `Engine::PendingKept`), and
// conversations with a begun turn are loaded once so the session layer marks that turn.
// `Engine::open_with` runs it before the engine serves any call.
//
// Thread safety: may be called from any thread; a record is never marked while its writer
// still owns it (see recovery.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::engine {

// The error recovery gives a change that was awaiting approval when its process stopped:
// it never ran.
inline constexpr std::string_view kApprovalLost =
    "not run: the process stopped while this change awaited approval";

// How recovery has the session layer record a conversation's begun turn as interrupted:
// given this engine and the session row's JSON, read the session record and load the
// session with recovery on. An error is logged and recovery goes on.
using SessionRecovery = std::function<Status(const Engine&, const Value& session_row)>;

// Marks failed, with "interrupted: the process stopped before this call finished", every
// running invocation whose writer is gone (no pid, or `writer_alive` says no), and with
// kApprovalLost every change still awaiting approval whose asker is gone (the same test:
// nobody is left to answer it, and the input it would run with lived only in that
// process) unless `kept` leaves it to its work, each only while its row still holds the
// text it was read with; then, with `sessions`, has each session with a begun turn load
// itself with recovery on. Answers how many invocations it marked. A store failure ends it
// with Store (calls marked before stay marked).
Result<std::uint64_t> recover_interrupted(const Engine& engine,
                                          const SessionRecovery& sessions = {},
                                          const Engine::PendingKept& kept = {});

}  // namespace vok_runtime::engine
