// The context preview: what the model would be sent if a conversation's next turn started
// now. It wires the turn as `ask_session` does (without refreshing the conversation, reading
// its posts, staging files or beginning a turn) and runs the turn loop's assembly of the
// first step up to the model call.
#include <utility>

#include <fmt/format.h>

#include "vok/wiring.hpp"
#include "vok_core/research.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/harness/report.hpp"
#include "vok_runtime/memory/recall.hpp"
#include "vok_sdk/preview.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"

namespace vok_sdk {

namespace {

// Entries per section of the working state's digest in the previewed step.
constexpr std::size_t kDigestItems = 6;

}  // namespace

Result<vok_runtime::events::ContextReport> context_preview(const Vok& vok,
                                                           const Session& conversation,
                                                           PreviewTurn ask) {
  const std::string_view message = ask.message;
  const Engine& engine = *vok.engine();
  const vok_core::ProjectId execution = VOK_TRY(conversation.execution_project(engine));
  const auto carried = VOK_TRY(vok_runtime::session::unfinished(engine, conversation));
  auto goal = vok_runtime::session::goal_for(carried, message);
  const std::string query = goal ? goal->text() : std::string(message);
  ModelRouter turn_router = VOK_TRY(session_router(vok, conversation));
  wiring::Wired wired =
      VOK_TRY(wiring::wire(vok, conversation, execution, query, turn_router, ask.tools));

  // The harness keeps a new harness's permission to change state, whatever the
  // conversation's execution mode.
  TurnSettings turn = wiring::turn_settings(vok);
  turn.chat = conversation.record.id.str();
  turn.goal = std::move(goal);
  turn.conversation = conversation.conversation_digest();
  turn.rules = std::move(wired.rules);
  turn.skills = std::move(wired.skills);
  turn.present = ask.can_present;
  const Harness harness(std::move(turn_router), std::move(turn));

  const auto store = engine.store();
  const vok_runtime::harness::MemoryRecall recall =
      [&](std::string_view request,
          std::uint32_t budget) -> vok_runtime::Result<std::optional<std::string>> {
    return vok_runtime::memory::recall(*store, execution.str(), request, budget);
  };
  const vok_runtime::harness::StateDigest digest =
      [](const vok_core::research::ResearchState& state) { return state.digest(kDigestItems); };
  return VOK_TRY(vok_runtime::harness::preview_context(harness, *wired.engine, wired.profile.get(),
                                                       execution, message, recall, digest));
}

}  // namespace vok_sdk
