// Recovery after a restart: calls left running, and changes left awaiting approval, by a
// process that died are marked failed (a change whose work keeps its question and answer in
// the store is left pending for that work to resume), and conversations with a begun turn
// are loaded once so the session layer marks that turn.
// A record is protected twice against being marked while its writer still owns it: by the
// liveness test and by the store's conditional update, which changes the row only while it
// is still running with the text it was read with.
#include "vok_runtime/engine/recovery.hpp"

#include "vok_core/invocation.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

Result<std::uint64_t> recover_interrupted(const Engine& engine, const SessionRecovery& sessions,
                                          const Engine::PendingKept& kept) {
  constexpr std::string_view target = "vok_runtime::engine";
  vok_store::Store& store = *engine.store();
  auto running = VOK_TRY(store.invocations().list_running_for_recovery());
  // A row that does not read as its own invocation cannot be judged; it stays as it is.
  for (const auto& row : running.unreadable)
    vok_os::log::warn(
        target, "a running invocation could not be read",
        {{"project", row.project_id}, {"invocation", row.id}, {"error", row.error.message()}});
  std::uint64_t marked = 0;
  for (const auto& observed : running.readable) {
    const auto& call = observed.invocation;
    if (call.pid && process::writer_alive(*call.pid, call.pid_start)) continue;
    // A change that awaited approval never ran: nobody is left to answer, and its real
    // input was held only by the process that asked (the store keeps it scrubbed); unless
    // its work asks again and finds the answer kept for it.
    const bool pending = call.status == vok_core::InvocationStatus::PendingApproval;
    if (pending && kept && kept(engine, observed.project_id, call)) continue;
    const std::string_view reason = pending ? kApprovalLost : vok_core::invocation::kInterrupted;
    if (VOK_TRY(store.invocations().interrupt_if_unchanged(observed, reason))) ++marked;
  }
  if (!sessions) return marked;

  for (const auto& id : VOK_TRY(store.sessions().with_begun_turns())) {
    Status loaded = [&]() -> Status {
      auto row = VOK_TRY(store.sessions().resolve(id));
      if (!row) return {};
      return sessions(engine, *row);
    }();
    if (!loaded)
      vok_os::log::warn(target, "an interrupted turn was not marked: " + loaded.error().message());
  }
  return marked;
}

}  // namespace vok_runtime::engine
