// The turn run of a window (Interaction::run_turn, see turn.hpp): the recorded turn of
// vok_turn inside the General-work role's run of the message (its admission and settling), and
// the mode the agent asked for.
#include "vok_interact/interaction/turn.hpp"

#include <fmt/format.h>

#include "interaction/impl.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/mode/mode_tool.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_interact::interaction {

namespace {

using vok_sdk::VokError;

constexpr std::string_view kTurnTarget = "vok_interact::interaction";
// How many turn records a window keeps in memory.
constexpr std::size_t kTurnRecordsKept = 16;

}  // namespace

std::vector<vok_sdk::TurnTools> model_tools(const Interaction& ix,
                                            std::shared_ptr<vok_turn::mode::PendingMode> pending) {
  std::vector<vok_sdk::TurnTools> out;
  if (const auto& orchestrator = ix.orchestrator()) {
    if (auto chat = orchestrator->tools().chat_tools_in_zone(ix.session().record.id.str(),
                                                             ix.views().zone()))
      out.push_back(std::move(*chat));
    if (auto board = orchestrator->tools().board_tools()) out.push_back(std::move(*board));
  }
  out.push_back(vok_turn::mode::turn_tools(ix.session().record.execution_mode, std::move(pending)));
  return out;
}

TurnEnd Interaction::run_turn(std::string_view text, const OnEvent& on_event,
                              const TurnControl& control) {
  return run(text, on_event, control, true);
}

TurnEnd Interaction::run_turn_without_approvals(std::string_view text, const OnEvent& on_event,
                                                const TurnControl& control) {
  return run(text, on_event, control, false);
}

TurnEnd Interaction::run(std::string_view text, const OnEvent& on_event, const TurnControl& control,
                         bool ask) {
  const auto& engine = *impl_->vok.engine();

  // Names, the record started (the host sees the turn from here on, its admission included),
  // the mode cell, the turn's setup.
  conversation().refresh_names();
  control.recorder->start(text);
  auto pending = std::make_shared<vok_turn::mode::PendingMode>();
  const std::uint64_t revision = impl_->session.record.execution_mode_revision;
  vok_turn::TurnSetup setup{.tools = model_tools(*this, pending),
                            .focus = impl_->focus_,
                            .approvals = ask ? impl_->gate_ : nullptr,
                            .present = impl_->harness_flag_,
                            .execution_mode = impl_->session.record.execution_mode,
                            .words = views().wording(),
                            .names = impl_->artifact_names_,
                            .trace_mode = impl_->trace_mode_,
                            .started = true};

  // The General-work role decides what the message is and runs the turn inside: with the
  // models of admitted work, or with the reason the message is refused; it releases and
  // settles the work after, and only then is the record finished and its trace stored.
  vok_turn::RanTurn ran{.store = engine.store(),
                        .text = std::string(text),
                        .start_count = impl_->session.record.turn_count,
                        .outcome = VokError(VokError::AdmissionRejected{""})};
  const auto run_recorded = [&](const ChatTurn& told) {
    if (told.work && told.models)
      if (auto selected = conversation().select_model(told.work->receipt.model, *told.models);
          !selected && !told.refused)
        setup.refused = selected.error().message();
    if (told.refused) setup.refused = told.refused;
    ran = vok_turn::ran_turn(impl_->vok, impl_->session, text, std::move(setup), control, on_event);
    // The mode the agent asked for governs the next message.
    if (auto wanted = pending->take())
      if (auto applied = impl_->session.set_execution_mode(engine, revision, *wanted); !applied)
        vok_os::log::warn(kTurnTarget, "the mode the chat asked for was not applied",
                          {{"error", applied.error().message()}});
  };
  if (auto refreshed = impl_->session.refresh_context(engine); !refreshed) {
    run_recorded(ChatTurn{.refused = refreshed.error().message()});
  } else {
    static vok_orchestrate::AbsentGeneralWork no_orchestrator;
    GeneralWorkRole& general =
        impl_->orchestrator ? impl_->orchestrator->general() : no_orchestrator;
    general.run_chat_turn(ChatMessage{.session = impl_->session.record.id.str(),
                                      .text = text,
                                      .model = impl_->session.record.model,
                                      .work_item = impl_->session.record.work_item},
                          run_recorded);
  }

  TurnEnd end = vok_turn::finish_turn(std::move(ran), impl_->session, control);

  // The window keeps the newest records and the latest context.
  if (end.context) impl_->last_context_ = end.context;
  impl_->turn_records_.emplace_back(end.trace_index, std::move(end.record));
  if (impl_->turn_records_.size() > kTurnRecordsKept)
    impl_->turn_records_.erase(impl_->turn_records_.begin());
  conversation().refresh_names();
  return end;
}

}  // namespace vok_interact::interaction
