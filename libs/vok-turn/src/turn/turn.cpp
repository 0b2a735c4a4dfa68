// The recorded turn (see turn.hpp): the facade's turn with its record, journal, trace, event
// lines and the finishing of its pending changes; the wording of a failed turn.
#include "vok_turn/turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "vok_core/json/record.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/prepared.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/inspect/transcript.hpp"
#include "vok_turn/trace/stored.hpp"

namespace vok_turn {

namespace {

namespace json = vok_core::json;
namespace events = vok_runtime::events;
using vok_runtime::harness::HarnessOutcome;
using vok_sdk::VokError;

constexpr std::string_view kTurnTarget = "vok_turn::turn";
// The running trace's saves are the window's journal; their lines carry the controller's target.
constexpr std::string_view kJournalTarget = "vok_interact::interaction";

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

// How the finishing of the pending changes ended.
struct Finished {
  std::optional<std::string> failed;  // the last failure's reason: the attempts ran out
  bool stopped = false;               // the program's stop ended it
};

// Drains the turn's pending changes until they finish, the attempts run out or the program
// stops, unless they are finished already.
Finished finish_changes(const TurnControl& control) {
  // The facade's turn drained the token already; a drain that went through every entry
  // leaves nothing to finish.
  if (control.cancel.has_ended()) return {};
  const Finishing& finishing = control.finishing;
  auto pause = finishing.pause;
  bool announced = false;
  for (std::size_t attempt = 1;; ++attempt) {
    auto committed = control.cancel.wait_for_commit();
    if (committed) return {};
    // The failing change's own words (the drain carries them as the error's source).
    const std::string why = committed.error().source().value_or(committed.error().message());
    vok_os::log::error(kTurnTarget, "could not finish the turn's pending changes",
                       {{"error", why}});
    if (finishing.failed) finishing.failed(why);
    if (!announced) {
      announced = true;
      if (finishing.retrying) finishing.retrying();
    }
    if (finishing.attempts && attempt >= std::max<std::size_t>(*finishing.attempts, 1)) {
      control.cancel.cancel();
      return {.failed = why, .stopped = false};
    }
    if (finishing.wait) {
      // A stop is not the person's cancel: what is pending stays pending.
      if (finishing.wait(pause)) return {.failed = std::nullopt, .stopped = true};
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, finishing.most_pause);
  }
}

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
  // The provider's words come from outside and may hold bytes that are not UTF-8: repaired
  // here, so the notice is always written whole.
  provider = vok_core::text::lossy_utf8(provider);
  detail = vok_core::text::lossy_utf8(detail);
  std::string name = provider;
  if (auto endpoint = vok_model::endpoints::endpoint(provider)) name = endpoint->name;
  return OutOfCredit{
      .provider = std::move(provider),
      .message = std::move(detail),
      .hint = ::fmt::format("Add credit to your {} account, or pick another model.", name)};
}

std::string TurnEnd::answer() const {
  if (const auto* a = answered()) return a->answer;
  if (const auto* e = failed())
    if (const auto* lost = std::get_if<VokError::ResultNotStored>(&e->kind())) return lost->answer;
  return {};
}

std::optional<std::string> TurnEnd::error_line() const {
  if (unfinished) return unfinished;
  if (const auto* e = failed()) return labels::person_error(e->message());
  return std::nullopt;
}

bool TurnEnd::provider_failed() const {
  const auto* e = failed();
  if (!e) return false;
  if (e->get<VokError::Provider>()) return true;
  const auto* r = e->get<VokError::Runtime>();
  return r && r->error.get<vok_runtime::AgentError::Provider>();
}

std::optional<OutOfCredit> TurnEnd::out_of_credit() const {
  if (const auto* e = failed()) return OutOfCredit::of(*e);
  return std::nullopt;
}

// The journal's store and its running trace. Each write stores what the recorder changed
// since the write before it.
struct Journal::Saver {
  std::shared_ptr<const vok_store::Store> store;
  std::mutex mutex;             // one write at a time; the members below
  trace::RunningTrace running;  // under mutex
  bool closed = false;

  Saver(std::shared_ptr<const vok_store::Store> s, std::string session, std::uint32_t turn,
        trace::TraceMode mode)
      : store(std::move(s)), running(std::move(session), turn, mode) {}
};

Journal::Journal(std::shared_ptr<const vok_store::Store> store, std::string session,
                 std::uint32_t turn, trace::TraceMode mode)
    : saver_(std::make_unique<Saver>(std::move(store), std::move(session), turn, mode)) {}

Journal::~Journal() {
  close();
}

void Journal::saw(const events::HarnessEvent& event, trace::TurnRecorder& recorder) {
  const Pace pace = pace_of(event);
  if (pace == Pace::Never) return;
  Saver& saver = *saver_;
  std::lock_guard lock(saver.mutex);
  if (saver.closed) return;
  const auto now = std::chrono::steady_clock::now();
  if (pace == Pace::Paced && last_saved_ && now - *last_saved_ < std::chrono::seconds(1)) return;
  last_saved_ = now;
  ++saves_;
  if (auto saved = saver.running.save(*saver.store, recorder); !saved)
    vok_os::log::warn(kJournalTarget, ::fmt::format("a running turn's trace was not saved: {}",
                                                    saved.error().message()));
}

void Journal::close() {
  std::lock_guard lock(saver_->mutex);
  saver_->closed = true;
}

namespace {

// What runs the facade's turn once its options are made.
using TurnAsk =
    std::function<vok_sdk::Result<HarnessOutcome>(vok_sdk::TurnOptions, const events::EventSink&)>;

// The stored invocation of a finished call whose line has a card, read where the conversation's
// work runs; none when it cannot be read (the line then has no card).
std::optional<vok_core::Invocation> card_call(const vok_runtime::engine::Engine& engine,
                                              const vok_runtime::session::Session& conversation,
                                              std::string_view invocation) {
  auto project = conversation.execution_project(engine);
  if (!project) return std::nullopt;
  auto read = engine.store()->invocations().get(project->str(), invocation);
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// The recorded turn around `ask` up to its outcome (see run_turn); `text` is what the turn
// records.
RanTurn ran_recorded_turn(const std::shared_ptr<const vok_runtime::engine::Engine>& engine,
                          vok_runtime::session::Session& conversation, std::string_view text,
                          TurnSetup setup, const TurnControl& control, const OnEvent& on_event,
                          const TurnAsk& ask) {
  RanTurn ran{.store = engine->store(),
              .text = std::string(text),
              .trace_mode = setup.trace_mode,
              .start_count = conversation.record.turn_count,
              .outcome = VokError(VokError::AdmissionRejected{""})};
  if (!setup.started) control.recorder->start(text);

  // The turn, recorded event by event while its running trace is saved.
  Journal journal(ran.store, conversation.record.id.str(), ran.start_count, setup.trace_mode);
  std::optional<events::ContextReport>& latest = ran.context;
  if (setup.refused) {
    ran.outcome = VokError(VokError::AdmissionRejected{*setup.refused});
    return ran;
  }
  vok_sdk::TurnOptions options;
  options.tools = std::move(setup.tools);
  options.pictures = control.attachments.pictures;
  options.images = control.attachments.images;
  options.focus = std::move(setup.focus);
  options.cancel = control.cancel;
  options.approvals = std::move(setup.approvals);
  options.steering = control.steering;
  options.begun = control.begun;
  options.tool_output = control.tool_output;
  options.present = setup.present;
  options.execution_mode = setup.execution_mode;
  const events::EventSink sink = [&](events::HarnessEvent event) {
    control.recorder->record(event);
    journal.saw(event, *control.recorder);
    if (const auto* c = std::get_if<events::HarnessEvent::Context>(&event.kind))
      if (c->report.role != "plan" && c->report.role != "critic") latest = c->report;
    std::optional<activity::Activity> line = activity::describe(setup.words, setup.names, event);
    if (line && activity::wants_card(*line, setup.words))
      if (const auto* r = std::get_if<events::HarnessEvent::ToolResult>(&event.kind))
        if (auto called = card_call(*engine, conversation, r->invocation))
          activity::with_card(*line, *called, setup.words);
    if (on_event) on_event(event, line);
  };
  auto asked = ask(std::move(options), sink);
  journal.close();  // no running trace lands after the finished one
  if (asked)
    ran.outcome = std::move(*asked);
  else
    ran.outcome = std::move(asked).error();
  return ran;
}

}  // namespace

TurnEnd finish_turn(RanTurn ran, const vok_runtime::session::Session& conversation,
                    const TurnControl& control) {
  // The finished record; the trace of a turn the conversation recorded (a conversation keeps
  // its newest 1001).
  const auto* answered = std::get_if<HarnessOutcome>(&ran.outcome);
  std::optional<std::string> error_text;
  if (const auto* e = std::get_if<VokError>(&ran.outcome)) error_text = e->message();
  trace::TurnRecord record =
      control.recorder->finish(answered ? answered->cancelled : false, error_text);
  std::optional<std::uint32_t> trace_index;
  if (conversation.record.turn_count > ran.start_count) {
    trace_index = conversation.record.turn_count - 1;
    // Both failures are dropped: a trace is a view of the turn, never the turn itself.
    (void)trace::save_trace(*ran.store, conversation.record.id.str(), *trace_index, record,
                            ran.trace_mode);
    (void)trace::keep_newest_traces(*ran.store, conversation.record.id.str(), *trace_index);
  }

  // The turn's pending changes, finished once whatever became of the turn.
  std::vector<std::string> undelivered;
  if (!control.caller_drains) undelivered = control.steering.take_undelivered();
  std::optional<std::string> unfinished;
  const Finished finished = finish_changes(control);
  if (finished.failed) {
    unfinished = ::fmt::format("Could not finish this turn: {}", *finished.failed);
    undelivered.insert(undelivered.begin(), ran.text);
  }

  std::vector<std::string> footer;
  if (answered && !answered->cancelled)
    footer = inspect::footer(answered->metrics, record.elapsed_ms, !answered->cited.empty(),
                             answered->trivial);
  const std::uint64_t elapsed = record.elapsed_ms;
  return TurnEnd{.footer = std::move(footer),
                 .undelivered = std::move(undelivered),
                 .outcome = std::move(ran.outcome),
                 .trace_index = trace_index,
                 .elapsed_ms = elapsed,
                 .unfinished = std::move(unfinished),
                 .stopped = finished.stopped,
                 .record = std::move(record),
                 .context = std::move(ran.context)};
}

RanTurn ran_turn(const vok_sdk::Vok& vok, vok_runtime::session::Session& conversation,
                 std::string_view text, TurnSetup setup, const TurnControl& control,
                 const OnEvent& on_event) {
  return ran_recorded_turn(vok.engine(), conversation, text, std::move(setup), control, on_event,
                           [&](vok_sdk::TurnOptions options, const events::EventSink& sink) {
                             return vok.ask_session(conversation, text, std::move(options), sink);
                           });
}

TurnEnd run_turn(const vok_sdk::Vok& vok, vok_runtime::session::Session& conversation,
                 std::string_view text, TurnSetup setup, const TurnControl& control,
                 const OnEvent& on_event) {
  RanTurn ran = ran_turn(vok, conversation, text, std::move(setup), control, on_event);
  return finish_turn(std::move(ran), conversation, control);
}

TurnEnd run_prepared_turn(vok_sdk::PreparedTurn turn, vok_runtime::session::Session& conversation,
                          std::string_view message, TurnSetup setup, const TurnControl& control,
                          const OnEvent& on_event, std::uint64_t max_message_bytes) {
  const auto engine = turn.engine;
  const std::string input = turn.input;
  RanTurn ran =
      ran_recorded_turn(engine, conversation, input, std::move(setup), control, on_event,
                        [&](vok_sdk::TurnOptions options, const events::EventSink& sink) {
                          return vok_sdk::ask_prepared(conversation, message, std::move(turn),
                                                       std::move(options), sink, max_message_bytes);
                        });
  return finish_turn(std::move(ran), conversation, control);
}

}  // namespace vok_turn
