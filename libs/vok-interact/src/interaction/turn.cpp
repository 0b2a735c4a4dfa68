// The turn run of a window (Interaction::run_turn), its journal, and the wording of a failed
// turn (see turn.hpp). The turn itself is the facade's `ask_session`; this file admits,
// records, stores and settles around it.
#include "vok_interact/interaction/turn.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/turn_parts.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/inspect/transcript.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/mode/mode_tool.hpp"
#include "vok_turn/trace/stored.hpp"

namespace vok_interact::interaction {

namespace {

namespace json = vok_core::json;
namespace events = vok_runtime::events;
using vok_sdk::VokError;

constexpr std::string_view kTurnTarget = "vok_interact::interaction";
// How many turn records a window keeps in memory.
constexpr std::size_t kTurnRecordsKept = 16;

constexpr auto kOutOfCredit = json::record<OutOfCredit>(
    "struct OutOfCredit", json::field("provider", &OutOfCredit::provider),
    json::field("message", &OutOfCredit::message), json::field("hint", &OutOfCredit::hint));

// Whether a running trace is saved at once for this event, never, or at most once a second.
enum class Pace : std::uint8_t { Now, Never, Paced };

Pace pace_of(const events::HarnessEvent& event) {
  const std::string_view tag = event.tag();
  static constexpr std::string_view kNow[] = {
      "tool_result",        "duplicate",         "needs_approval",
      "approval_requested", "approval_resolved", "steered",
      "cancelled",          "interrupted",       "answer"};
  if (std::ranges::find(kNow, tag) != std::end(kNow)) return Pace::Now;
  if (tag == "context" || tag == "model_call") return Pace::Never;
  return Pace::Paced;
}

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

VOK_JSON_CODEC_FROM(OutOfCredit, kOutOfCredit)

std::optional<OutOfCredit> OutOfCredit::of(const VokError& error) {
  std::string provider;
  std::string detail;
  if (const auto* p = error.get<VokError::Provider>()) {
    const auto* credit = p->error.get<vok_model::ProviderError::OutOfCredit>();
    if (!credit) return std::nullopt;
    provider = credit->provider;
    detail = credit->detail;
  } else if (const auto* r = error.get<VokError::Runtime>()) {
    const auto* credit = r->error.get<vok_runtime::AgentError::OutOfCredit>();
    if (!credit) return std::nullopt;
    provider = credit->provider;
    detail = credit->message;
  } else {
    return std::nullopt;
  }
  std::string name = provider;
  if (auto endpoint = vok_model::endpoints::endpoint(provider)) name = endpoint->name;
  return OutOfCredit{
      .provider = std::move(provider),
      .message = std::move(detail),
      .hint = ::fmt::format("Add credit to your {} account, or pick another model.", name)};
}

std::optional<std::string> TurnEnd::error_line() const {
  if (const auto* e = failed()) return labels::person_error(e->message());
  return std::nullopt;
}

std::optional<OutOfCredit> TurnEnd::out_of_credit() const {
  if (const auto* e = failed()) return OutOfCredit::of(*e);
  return std::nullopt;
}

Journal::Journal(std::shared_ptr<const vok_store::Store> store, std::string session,
                 std::uint32_t turn, vok_turn::trace::TraceMode mode)
    : store_(std::move(store)), session_(std::move(session)), turn_(turn), mode_(mode) {}

void Journal::saw(const events::HarnessEvent& event, vok_turn::trace::TurnRecorder& recorder) {
  const Pace pace = pace_of(event);
  if (pace == Pace::Never) return;
  const auto now = std::chrono::steady_clock::now();
  if (pace == Pace::Paced && last_saved_ && now - *last_saved_ < std::chrono::seconds(1)) return;
  last_saved_ = now;
  ++saves_;
  const vok_turn::trace::TurnRecord snapshot = recorder.snapshot();
  if (auto saved = vok_turn::trace::save_trace(*store_, session_, turn_, snapshot, mode_); !saved)
    vok_os::log::warn(kTurnTarget, ::fmt::format("a running turn's trace was not saved: {}",
                                                 saved.error().message()));
}

std::vector<vok_sdk::TurnTools> Interaction::model_tools(
    std::shared_ptr<mode::PendingMode> pending) const {
  std::vector<vok_sdk::TurnTools> out;
  if (orchestrator) {
    if (auto chat = orchestrator->chat_tools_in_zone(session.record.id.str(), zone()))
      out.push_back(std::move(*chat));
    if (auto board = orchestrator->board_tools()) out.push_back(std::move(*board));
  }
  out.push_back(mode::turn_tools(session.record.execution_mode, std::move(pending)));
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
  const auto& engine = *vok.engine();
  const auto store = engine.store();

  // 1.-4. Names, the record, the mode cell, the turn's options.
  refresh_names();
  control.recorder->start(text);
  auto pending = std::make_shared<mode::PendingMode>();
  const std::uint64_t revision = session.record.execution_mode_revision;
  vok_sdk::TurnOptions options;
  options.tools = model_tools(pending);
  options.pictures = control.attachments.pictures;
  options.images = control.attachments.images;
  options.focus = focus;
  options.cancel = control.cancel;
  if (ask) options.approvals = gate;
  options.steering = control.steering;
  options.begun = control.begun;
  options.present = harness_flag;
  options.execution_mode = session.record.execution_mode;
  const SharedOrchestrator work_orchestrator = orchestrator;

  // 5.-8. Admission.
  Admission admission = Plain{};
  std::optional<std::string> model_failure;
  if (auto refreshed = session.refresh_context(engine); !refreshed) {
    admission = Rejected{refreshed.error().message()};
  } else if (session.record.work_item) {
    if (!work_orchestrator) {
      admission = Rejected{"this conversation's work cannot run in this application"};
    } else if (auto start = work_orchestrator->prepare_general_turn(session.record.id.str(), text,
                                                                    session.record.model)) {
      admission = Admitted{std::move(*start)};
    } else {
      admission = Rejected{start.error().message()};
    }
  }
  if (auto* admitted = std::get_if<Admitted>(&admission)) {
    if (auto models = work_orchestrator->general_work_models(admitted->start)) {
      if (auto selected = select_model(admitted->start.receipt.model, std::move(*models));
          !selected)
        model_failure = selected.error().message();
    } else {
      model_failure = models.error().message();
    }
    auto state = work_orchestrator->general_work_state(admitted->start.receipt.id);
    if (!state)
      model_failure = state.error().message();
    else if (*state == GeneralWorkState::Cancelled)
      model_failure = "this message was cancelled before starting";
  }

  // 9.-10. The turn.
  const std::uint32_t start_count = session.record.turn_count;
  Journal journal(store, session.record.id.str(), start_count, trace_mode);
  std::optional<vok_runtime::events::ContextReport> latest;
  std::variant<vok_runtime::harness::HarnessOutcome, VokError> outcome =
      VokError(VokError::AdmissionRejected{""});
  if (model_failure) {
    outcome = VokError(VokError::AdmissionRejected{*model_failure});
  } else if (const auto* rejected = std::get_if<Rejected>(&admission)) {
    outcome = VokError(VokError::AdmissionRejected{rejected->reason});
  } else {
    const labels::Labels words = wording();
    const events::EventSink sink = [&](events::HarnessEvent event) {
      control.recorder->record(event);
      journal.saw(event, *control.recorder);
      if (const auto* c = std::get_if<events::HarnessEvent::Context>(&event.kind))
        if (c->report.role != "plan" && c->report.role != "critic") latest = c->report;
      const std::optional<activity::Activity> line =
          activity::describe(words, artifact_names, event);
      if (on_event) on_event(event, line);
    };
    auto ran = vok.ask_session(session, text, std::move(options), sink);
    if (ran)
      outcome = std::move(*ran);
    else
      outcome = std::move(ran).error();
  }

  // 11. The mode the agent asked for governs the next message.
  if (auto wanted = pending->take())
    if (auto applied = session.set_execution_mode(engine, revision, *wanted); !applied)
      vok_os::log::warn(kTurnTarget, "the mode the chat asked for was not applied",
                        {{"error", applied.error().message()}});

  // 12. Admitted work is released and settled whatever became of the turn.
  if (auto* admitted = std::get_if<Admitted>(&admission)) {
    const auto& receipt = admitted->start.receipt;
    work_orchestrator->close_general_work_models(admitted->start);
    if (auto ended = work_orchestrator->end_general_work(receipt.id); !ended)
      vok_os::log::error(kTurnTarget, "could not release General execution ownership",
                         {{"work", receipt.work}, {"error", ended.error().message()}});
    if (auto settled = work_orchestrator->settle_general_work(receipt.id); !settled)
      vok_os::log::error(kTurnTarget, "could not retain General work result",
                         {{"work", receipt.work}, {"error", settled.error().message()}});
  }

  // 13.-14. The finished record and the latest context.
  const auto* answered = std::get_if<vok_runtime::harness::HarnessOutcome>(&outcome);
  std::optional<std::string> error_text;
  if (const auto* e = std::get_if<VokError>(&outcome)) error_text = e->message();
  vok_turn::trace::TurnRecord record =
      control.recorder->finish(answered ? answered->cancelled : false, error_text);
  if (latest) last_context = std::move(latest);

  // 15. The trace of a turn the conversation recorded; a conversation keeps its newest 1001.
  std::optional<std::uint32_t> trace_index;
  if (session.record.turn_count > start_count) {
    trace_index = session.record.turn_count - 1;
    // Both failures are dropped: a trace is a view of the turn, never the turn itself.
    (void)vok_turn::trace::save_trace(*store, session.record.id.str(), *trace_index, record,
                                      trace_mode);
    (void)vok_turn::trace::keep_newest_traces(*store, session.record.id.str(), *trace_index);
  }

  // 16.-20.
  std::vector<std::string> footer;
  // The turn's own time, without the time its approvals waited (as the stored turn has it).
  if (answered && !answered->cancelled)
    footer = inspect::footer(answered->metrics, answered->metrics.elapsed_ms,
                             !answered->cited.empty(), answered->trivial);
  const std::uint64_t elapsed = record.elapsed_ms;
  turn_records.emplace_back(trace_index, std::move(record));
  if (turn_records.size() > kTurnRecordsKept) turn_records.erase(turn_records.begin());
  refresh_names();
  return TurnEnd{.footer = std::move(footer),
                 .undelivered = control.steering.take_undelivered(),
                 .outcome = std::move(outcome),
                 .trace_index = trace_index,
                 .elapsed_ms = elapsed};
}

}  // namespace vok_interact::interaction
