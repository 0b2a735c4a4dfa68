// A turn its caller assembled itself: the engine with the turn's tools already in it, the
// agent profile, the models and the harness settings. The orchestrator's task turns use it:
// their tools, rules and skills are chosen per agent and task, once, so nothing of the
// facade's own wiring (rules, memory, past conversations, skills, per-agent tools) is added.
//
// `ask_prepared` stores the start of the turn with `input` (what the conversation shows as the
// person's side, which may differ from what the model is given, and may be empty), runs the
// harness with `message`, waits for the turn's pending commit when it has a cancel token, and
// records the finished or failed turn, as `Vok::ask_session` does; the caller may decide what a
// start that could not be stored means, and record the finished or failed turn itself
// (`start_failed`, `record`, `record_failure`).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/ids.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/error.hpp"
#include "vok_sdk/turn.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_sdk {

struct PreparedTurn {
  std::shared_ptr<const vok_runtime::engine::Engine> engine;  // with the turn's tools
  std::shared_ptr<const vok_runtime::profile::AgentProfile> profile;
  vok_runtime::router::ModelRouter router;
  // Everything the harness is told; `approvals`, `cancel`, `steering` and `pictures` come from
  // the options, `conversation` from the conversation's digest when unset.
  vok_runtime::harness::TurnSettings settings{};
  vok_core::ProjectId project;  // where the turn's calls run
  std::string input;            // recorded as the turn's input
  // Records the finished turn in place of the conversation's own record (admitted work keeps
  // its result before the turn is recorded); unset, the turn is recorded as any turn is. Its
  // failure text is what `ResultNotStored` reports.
  std::function<std::expected<void, std::string>(vok_runtime::session::Session& conversation,
                                                 std::string_view input,
                                                 const vok_runtime::harness::HarnessOutcome&)>
      record{};
  // Whether the turn goes on when its start could not be stored (the caller keeps the error);
  // unset or false, the turn ends with that error before anything runs.
  std::function<bool(const vok_runtime::AgentError& error)> start_failed{};
  // Records the failed turn (the error's display text) in place of the conversation's own
  // record, and keeps what became of that itself; the turn's own error is the outcome. Unset,
  // the failed turn is recorded as any turn is, and a failure to record it is the outcome.
  std::function<void(vok_runtime::session::Session& conversation, std::string_view input,
                     std::string_view error)>
      record_failure{};
};

// One prepared turn of `conversation` (see the header comment). `message` is checked as
// `ask_session` checks it (UTF-8, not blank, at most `max_message_bytes`). The outcome, or:
// AdmissionRejected for a message refused before anything is stored; Runtime for a
// conversation, store or turn failure (a failed turn is stored first); ResultNotStored for a
// finished turn that could not be stored.
Result<vok_runtime::harness::HarnessOutcome> ask_prepared(
    vok_runtime::session::Session& conversation, std::string_view message, PreparedTurn turn,
    TurnOptions options, const std::function<void(vok_runtime::events::HarnessEvent)>& on_event,
    std::uint64_t max_message_bytes);

}  // namespace vok_sdk
