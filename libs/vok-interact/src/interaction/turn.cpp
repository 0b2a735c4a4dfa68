// The turn run of a window (Interaction::run_turn, see turn.hpp): the admission of the
// message, the recorded turn of vok_turn, the mode the agent asked for and the settling of
// the work.
#include "vok_interact/interaction/turn.hpp"

#include <fmt/format.h>

#include "interaction/impl.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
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

// How a message of this window is let into the turn.
struct Plain {};
struct Rejected {
  std::string reason;
};
struct Admitted {
  GeneralWorkStart start;
};
using Admission = std::variant<Plain, Rejected, Admitted>;

}  // namespace

std::vector<vok_sdk::TurnTools> Interaction::model_tools(
    std::shared_ptr<vok_turn::mode::PendingMode> pending) const {
  std::vector<vok_sdk::TurnTools> out;
  if (impl_->orchestrator) {
    if (auto chat =
            impl_->orchestrator->tools().chat_tools_in_zone(impl_->session.record.id.str(), zone()))
      out.push_back(std::move(*chat));
    if (auto board = impl_->orchestrator->tools().board_tools()) out.push_back(std::move(*board));
  }
  out.push_back(
      vok_turn::mode::turn_tools(impl_->session.record.execution_mode, std::move(pending)));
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

  // Names, the mode cell, the turn's setup.
  refresh_names();
  auto pending = std::make_shared<vok_turn::mode::PendingMode>();
  const std::uint64_t revision = impl_->session.record.execution_mode_revision;
  vok_turn::TurnSetup setup{.tools = model_tools(pending),
                            .focus = impl_->focus_,
                            .approvals = ask ? impl_->gate_ : nullptr,
                            .present = impl_->harness_flag_,
                            .execution_mode = impl_->session.record.execution_mode,
                            .words = wording(),
                            .names = impl_->artifact_names_,
                            .trace_mode = impl_->trace_mode_};
  const SharedOrchestrator work_orchestrator = impl_->orchestrator;

  // Admission.
  Admission admission = Plain{};
  std::optional<std::string> model_failure;
  if (auto refreshed = impl_->session.refresh_context(engine); !refreshed) {
    admission = Rejected{refreshed.error().message()};
  } else if (impl_->session.record.work_item) {
    if (!work_orchestrator) {
      admission = Rejected{"this conversation's work cannot run in this application"};
    } else if (auto start = work_orchestrator->general().prepare_general_turn(
                   impl_->session.record.id.str(), text, impl_->session.record.model)) {
      admission = Admitted{std::move(*start)};
    } else {
      admission = Rejected{start.error().message()};
    }
  }
  if (auto* admitted = std::get_if<Admitted>(&admission)) {
    if (auto models = work_orchestrator->general().general_work_models(admitted->start)) {
      if (auto selected = select_model(admitted->start.receipt.model, std::move(*models));
          !selected)
        model_failure = selected.error().message();
    } else {
      model_failure = models.error().message();
    }
    auto state = work_orchestrator->general().general_work_state(admitted->start.receipt.id);
    if (!state)
      model_failure = state.error().message();
    else if (*state == GeneralWorkState::Cancelled)
      model_failure = "this message was cancelled before starting";
  }
  if (model_failure)
    setup.refused = std::move(model_failure);
  else if (const auto* rejected = std::get_if<Rejected>(&admission))
    setup.refused = rejected->reason;

  // The recorded turn.
  TurnEnd end =
      vok_turn::run_turn(impl_->vok, impl_->session, text, std::move(setup), control, on_event);

  // The mode the agent asked for governs the next message.
  if (auto wanted = pending->take())
    if (auto applied = impl_->session.set_execution_mode(engine, revision, *wanted); !applied)
      vok_os::log::warn(kTurnTarget, "the mode the chat asked for was not applied",
                        {{"error", applied.error().message()}});

  // Admitted work is released and settled whatever became of the turn.
  if (auto* admitted = std::get_if<Admitted>(&admission)) {
    const auto& receipt = admitted->start.receipt;
    work_orchestrator->general().close_general_work_models(admitted->start);
    if (auto ended = work_orchestrator->general().end_general_work(receipt.id); !ended)
      vok_os::log::error(kTurnTarget, "could not release General execution ownership",
                         {{"work", receipt.work}, {"error", ended.error().message()}});
    if (auto settled = work_orchestrator->general().settle_general_work(receipt.id); !settled)
      vok_os::log::error(kTurnTarget, "could not retain General work result",
                         {{"work", receipt.work}, {"error", settled.error().message()}});
  }

  // The window keeps the newest records and the latest context.
  if (end.context) impl_->last_context_ = end.context;
  impl_->turn_records_.emplace_back(end.trace_index, std::move(end.record));
  if (impl_->turn_records_.size() > kTurnRecordsKept)
    impl_->turn_records_.erase(impl_->turn_records_.begin());
  refresh_names();
  return end;
}

}  // namespace vok_interact::interaction
