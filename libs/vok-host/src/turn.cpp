// Chat turns: the start, the turn task and its supervisor.
//
// A turn runs on a thread of its own. Its supervisor runs the turn task and, when the task
// throws, ends the turn in its place (`turn_crashed`). Whoever sets the turn's `finished`
// flag first sends "turn_finished", so a turn reports its end exactly once.
//
// Every start is admitted as a job of the registry's `TurnJobs` before it takes the chat's
// running slot, and the job ends as the very last step of the turn's thread, after its end was
// told and its hold on the registry let go. The program's stop closes the jobs first and waits
// for them: a message that comes while the program stops is refused, and the stop does not
// return while a turn, or what it does after its running slot is emptied, still runs.
//
// Finishing the turn's pending changes is retried until it succeeds, after the turn noted the
// conversation and let its interaction go: the chat stays busy (its running slot set, no
// "turn_finished") while it fails, and its reads do not wait behind the retries. The program's stop
// ends the retries without cancelling anything: the turn ends interrupted and what it left pending
// is found at the next start as a killed process leaves it.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "approvals.hpp"
#include "conversations.hpp"
#include "notify/notices.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_files/images.hpp"
#include "vok_host/events.hpp"
#include "vok_model/catalog/failures.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_store/scrub.hpp"
#include "window_views.hpp"

namespace vok_host {

namespace {

constexpr std::string_view kTurnTarget = "vok_host::turn";

vok_os::sync::SpareThreads& turn_threads() {
  static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("vok-turn");
  return threads;
}

}  // namespace

struct Conversations::Turn {
  SharedConv conv;
  std::string text;
  bool ask = true;
  TurnControl control;  // the supervisor's copy: the same token, steering and recorder
  std::shared_ptr<std::atomic<bool>> finished;
  // Told true once the turn's start is stored, false when the turn ended before that.
  std::shared_ptr<vok_os::sync::OneShot<bool>::Sender> begun;
  std::shared_ptr<const std::function<void()>> hold;  // the registry's test seams, when set
  std::shared_ptr<const std::function<void()>> note_hold;

  void settled() const { (void)begun->send(false); }
};

Status Conversations::Turns::start_with(const SharedConv& conv, std::string text, bool ask,
                                        Attachments attachments,
                                        vok_os::sync::OneShot<bool>::Receiver* begun) {
  // Once the program's stop began nothing starts, before anything else is asked.
  std::optional<TurnJobs::Ticket> job = registry_.turn_jobs_.admit();
  if (!job) return fail(std::string(kStopping));
  // The chat's orchestrator may refuse the message as General work; it is asked before the
  // busy check, so its reason is what the person reads even while a turn runs. The turn then
  // admits the message itself (Interaction::run_turn).
  if (const About about = conv->about(); about.orchestrator)
    if (auto valid = about.orchestrator->general().validate_general_input(about.session, text);
        !valid)
      return fail(valid.error().message());
  auto turn = std::make_shared<Turn>();
  turn->conv = conv;
  turn->text = std::move(text);
  turn->ask = ask;
  turn->control.attachments = std::move(attachments);
  turn->finished = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(registry_.hold_mutex_);
    turn->hold = registry_.turn_end_hold_;
    turn->note_hold = registry_.turn_note_hold_;
  }
  auto [told, heard] = vok_os::sync::OneShot<bool>::channel();
  turn->begun = std::make_shared<vok_os::sync::OneShot<bool>::Sender>(std::move(told));
  turn->control.begun = [sender = turn->begun] { (void)sender->send(true); };
  if (begun) *begun = std::move(heard);
  if (!conv->try_start(Running{turn->control, ask, turn->text, turn->finished}))
    return fail("the agent is already working");
  turn_threads().start([self = registry_.shared_from_this(), turn = std::move(turn),
                        job = std::move(*job)]() mutable {
    self->supervise(std::move(turn));
    // The job ends last: once it has, the stop may let the process go, and nothing of this
    // thread may still hold the registry then.
    self.reset();
    job.end();
  });
  return {};
}

Status Conversations::Turns::start_on(const SharedConv& conv, std::string text, bool ask) {
  return start_with(conv, std::move(text), ask, {});
}

Status Conversations::Turns::start(std::string text, bool ask) {
  return start_with(registry_.cur(), std::move(text), ask, {});
}

void Conversations::hold_turn_ends(std::function<void()> hold) {
  std::lock_guard lock(hold_mutex_);
  turn_end_hold_ = hold ? std::make_shared<const std::function<void()>>(std::move(hold)) : nullptr;
}

void Conversations::hold_turn_notes(std::function<void()> hold) {
  std::lock_guard lock(hold_mutex_);
  turn_note_hold_ = hold ? std::make_shared<const std::function<void()>>(std::move(hold)) : nullptr;
}

void Conversations::Turns::refuse_new() {
  registry_.turn_jobs_.close();
}

bool Conversations::Turns::wait_ended(std::optional<vok_os::sync::Deadline> deadline,
                                      const CancelToken& cancel) {
  return registry_.turn_jobs_.wait_ended(deadline, cancel);
}

bool Conversations::Turns::cancel(const SharedConv& conv) {
  auto running = conv->running();
  if (!running) return false;
  running->control.cancel.cancel();
  return true;
}

void Conversations::supervise(std::shared_ptr<Turn> turn) {
  try {
    run_turn(*turn);
  } catch (const std::exception& e) {
    turn->settled();
    turn_crashed(*turn, e.what());
  } catch (...) {
    turn->settled();
    turn_crashed(*turn, "the turn's thread failed");
  }
}

void Conversations::run_turn(Turn& turn) {
  const SharedConv& conv = turn.conv;
  const std::string session = conv->session();
  conv->open_turn(
      [&] { emit(events::event_of(events::TurnStarted{.input = turn.text, .session = session})); });
  emit_working();

  // The sink runs on the turn's thread for every event, after the turn recorded it.
  auto sink = [this, &session](const vok_runtime::events::HarnessEvent& event,
                               const std::optional<vok_turn::activity::Activity>& line) {
    if (const auto* delta =
            std::get_if<vok_runtime::events::HarnessEvent::TextDelta>(&event.kind)) {
      feed_->send(events::event_of(events::TurnText{.text = delta->text, .session = session}));
      return;
    }
    events::TurnEvent out;
    // Every surface and paired device reads the feed: a key the model wrote into a call's
    // input reaches it as the store keeps it, scrubbed, in the event (an approval's preview
    // worded from the scrubbed input) and in its activity line (whose labels are worded from
    // the scrubbed input already; its plan's items are not).
    std::optional<vok_runtime::events::HarnessEvent> reworded;
    if (std::holds_alternative<vok_runtime::events::HarnessEvent::ApprovalRequested>(event.kind)) {
      reworded = event;
      scrub_preview(*reworded);
    }
    if (auto json = vok_core::json::to_value(reworded ? *reworded : event,
                                             vok_core::json::InvalidUtf8::replace))
      out.event = std::move(*json);
    if (vok_store::scrub::any_needs_scrub(out.event)) vok_store::scrub::scrub_all(out.event);
    if (line)
      if (auto a = vok_core::json::to_value(*line, vok_core::json::InvalidUtf8::replace))
        out.activity = std::move(*a);
    if (vok_store::scrub::any_needs_scrub(out.activity)) vok_store::scrub::scrub_all(out.activity);
    out.session = session;
    feed_->send(events::event_of(out));
  };

  // The recorded turn tries its pending changes once after its own drain; when that fails it
  // announces the retries and hands them over here at its first pause, ending where it stands
  // with nothing cancelled: the host retries them after it noted the conversation and let its
  // interaction go (`finish_pending`).
  turn.control.finishing = {
      .attempts = std::nullopt,
      .pause = setup_.options.commit_pause,
      .most_pause = setup_.options.commit_pause_most,
      .wait = [](std::chrono::milliseconds) { return true; },
      .retrying =
          [this, session] {
            emit(events::event_of(events::TurnCleanup{
                .session = session, .message = "Could not finish this turn. Retrying."}));
          }};
  // What a running tool reports goes to those watching now, unnumbered and kept nowhere: the
  // page shows it in the call's row while it runs.
  turn.control.tool_output = [feed = feed_, session](std::string_view call, std::string_view text) {
    feed->pass(events::event_of(events::ToolOutput{
        .session = session, .call = std::string(call), .text = std::string(text)}));
  };
  vok_interact::interaction::TurnEnd end;
  // The provider of the chat's model ("provider model" when one model serves both tiers), whose
  // last failure the model catalog shows.
  std::optional<std::string> provider;
  {
    auto ix = VOK_MUST(conv->lock(CancelToken::never()));
    if (auto focus = conv->take_focus()) (*ix).conversation().set_focus(*focus);
    if (const auto& router = (*ix).vok().parts().router; router.single_tier()) {
      const std::string label = router.label();
      provider = label.substr(0, label.find(' '));
    }
    end = turn.ask ? (*ix).run_turn(turn.text, sink, turn.control)
                   : (*ix).run_turn_without_approvals(turn.text, sink, turn.control);
    if (turn.note_hold) (*turn.note_hold)();
    conv->note_turn(*ix);
  }
  turn.settled();  // a send waiting for the stored start waits no longer
  // Handed over: retried until they finish, the chat still busy (its running slot set) and
  // `turn.conv` holding it, so nothing that works on it changes or ends it meanwhile.
  if (end.stopped) end.stopped = !finish_pending(turn.control);

  // A turn the program's stop ended at its safe point, or while its pending changes were
  // being finished, is not the person's cancel: it ends as the stored turn reads,
  // interrupted, and is continued after the next start as one a killed process left.
  const bool interrupted = (end.answered() && end.answered()->interrupted) || end.stopped;
  const bool ok = end.ok() && !interrupted;
  const bool cancelled = end.cancelled() && !interrupted;
  std::optional<std::string> error = end.error_line();
  if (interrupted && !error) error = std::string(vok_runtime::session::kInterrupted);
  if (provider) {
    if (end.provider_failed() && error)
      vok_model::catalog::note_failure(*provider, *error);
    else if (ok)
      vok_model::catalog::note_success(*provider);
  }

  bool current = false;
  {
    auto send = VOK_MUST(send_lock_.lock(CancelToken::never()));
    current = is_current(conv);
    if (current) {
      auto ix = VOK_MUST(conv->lock(CancelToken::never()));
      picture_.refresh_with(*ix);
    }
    conv->clear_running(turn.finished);
    if (!current) release_background(conv);
  }
  if (turn.hold) (*turn.hold)();
  approvals_->close_turn(session);
  // A finished turn is kept to be announced to a phone on the native relay (nothing is kept
  // without a registered phone), once, under its index in the chat; a failure to keep it never
  // keeps the notifier from looking. Whatever the end, a cancel too, the notifier looks again:
  // the turn's questions just closed, and without that pass a phone would go on showing a
  // question nobody waits for any more.
  if (!cancelled && !interrupted)
    if (auto kept = notices_->notifier().native().completed(session, end.trace_index, ok); !kept)
      vok_os::log::warn(kTurnTarget, "could not retain native completion notification");
  notices_->soon();

  events::TurnFinished finished;
  finished.session = session;
  finished.ok = ok;
  finished.cancelled = cancelled;
  finished.error = error;
  if (auto oc = end.out_of_credit())  // its texts are valid UTF-8 (OutOfCredit::of)
    if (auto v = vok_core::json::to_value(*oc)) finished.out_of_credit = std::move(*v);
  finished.answer = end.answer();
  finished.steps = end.steps();
  finished.footer = end.footer;
  finished.index = end.trace_index;
  finished.result = error.has_value() && end.trace_index.has_value();
  finished.elapsed_ms = end.elapsed_ms;
  finished.undelivered = end.undelivered;
  if (current) finished.summary = views_->summary(cur());
  turn.finished->store(true, std::memory_order_release);
  emit(events::event_of(finished));
  emit_working();
}

bool Conversations::finish_pending(const TurnControl& control) const {
  // The program's stop (or the host's end) ends a pause between two attempts and the retries
  // with it; a cancel of the turn does not, so a cancelled turn still drains at the pace of
  // its retries.
  const CancelToken stop = CancelToken::any_of({stop_, engine_->stopping()->token().sync()});
  auto pause = control.finishing.pause;
  while (true) {
    if (stop.sleep_for(pause)) return false;
    auto committed = control.cancel.wait_for_commit();
    if (committed) return true;
    vok_os::log::error(
        kTurnTarget, "could not finish the turn's pending changes",
        {{"error", committed.error().source().value_or(committed.error().message())}});
    pause = std::min(pause * 2, control.finishing.most_pause);
  }
}

void Conversations::turn_crashed(Turn& turn, const std::string& failure) {
  vok_os::log::error(kTurnTarget, "a chat turn crashed", {{"error", failure}});
  if (turn.finished->exchange(true)) return;
  const SharedConv& conv = turn.conv;
  const std::string session = conv->session();
  conv->clear_running(turn.finished);
  if (auto committed = turn.control.cancel.wait_for_commit(); !committed)
    vok_os::log::error(kTurnTarget, "could not finish the crashed turn's pending changes",
                       {{"error", committed.error().message()}});
  if (!is_current(conv)) release_background(conv);
  approvals_->close_turn(session);
  // The members of every other end of a turn, in the same order, but those only a turn that
  // ran to its end has: its credit notice, footer, index, result and time.
  events::TurnFinished finished;
  finished.session = session;
  finished.error = "The turn stopped unexpectedly: " + failure;
  finished.undelivered = turn.control.steering.take_undelivered();
  Value crashed = events::event_of(finished);
  for (const std::string_view key : events::kCrashLeavesOut) crashed.erase(key);
  // Told with the turn closed at once: a reader before it has the running turn, one after it
  // the turn as the store keeps it, if the store does.
  conv->close_turn([&] { emit(std::move(crashed)); });
  emit_working();
}

Result<Attachments> Conversations::Turns::attachments(const std::vector<std::string>& paths,
                                                      const SharedConv& conv,
                                                      const CancelToken& cancel) {
  if (paths.empty()) return Attachments{};
  if (conv->is_running()) return fail("the agent is already working");
  std::filesystem::path folder;
  {
    auto ix = conv->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    auto workspace = (**ix).projects().workspace();
    if (!workspace) return std::unexpected(host_error(workspace.error()));
    folder = workspace->first;
  }
  // The reading blocks on the file system; it runs on this call's own thread, which is
  // never a shared worker.
  auto read = vok_files::images::images(folder, paths);
  if (!read) return fail(read.error().message());
  Attachments out;
  out.images = paths;
  for (auto& image : *read)
    out.pictures.push_back(
        vok_model::Picture::from_bytes(std::move(image.media_type), std::move(image.bytes)));
  return out;
}

}  // namespace vok_host
