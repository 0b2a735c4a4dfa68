// Orchestration forwarding (orchestration.hpp), and the registry's following of the current
// project's orchestrator.
#include "orchestration.hpp"

#include <utility>

#include "following.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/events.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_store/invocations.hpp"

namespace vok_host::orchestration {

namespace {

namespace json = vok_core::json;

// The text member `key` of `v`, or none.
const std::string* text_at(const Value& v, std::string_view key) {
  // `find` on a value that is not an object yields `end()`, so callers may pass any JSON. The
  // pointer refers into `v` and is good only while that member stays unchanged.
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// `value` as JSON with invalid UTF-8 replaced; null when it cannot be written.
template <class T>
Value written(const T& value) {
  auto v = json::to_value(value, json::InvalidUtf8::replace);
  return v ? std::move(*v) : Value();
}

// An agent's streamed text piece as its feed event; none for any other event. Read from the
// JSON form itself: this is the frequent event and needs no decoding.
std::optional<Value> text_piece(const Value& event) {
  // This test also guards the `at` below: once it passes, "event" is known to exist and to be an
  // object, so `at` cannot throw.
  if (!is_text_piece(event)) return std::nullopt;
  const Value& turn = event.at("event");
  // A missing or non-text member becomes an empty string, so a piece without "task" is still
  // forwarded, with an empty task.
  const auto text_of = [](const Value& v, std::string_view key) {
    const std::string* t = text_at(v, key);
    return t ? *t : std::string();
  };
  return events::event_of(events::OrchText{.project = text_of(event, "project"),
                                           .task = text_of(event, "task"),
                                           .agent = text_of(event, "agent"),
                                           .text = text_of(turn, "text")});
}

}  // namespace

// Both levels must match: {"type": "agent", "event": {"type": "text_delta", "text": "Hi"}} passes,
// while the same outer type around any other turn type does not and takes the full decoding path.
bool is_text_piece(const Value& event) {
  const std::string* type = text_at(event, "type");
  if (!type || *type != "agent") return false;
  auto turn = event.find("event");
  if (turn == event.end() || !turn->is_object()) return false;
  const std::string* turn_type = text_at(*turn, "type");
  return turn_type && *turn_type == "text_delta";
}

std::string task_calls_project(vok_interact::interaction::Orchestrator& orchestrator,
                               const vok_orchestrate::record::TaskRecord& task) {
  if (task.execution_scope) return *task.execution_scope;
  if (auto owner = orchestrator.team().agent(task.owner)) return owner->scope;
  return orchestrator.project();
}

TaskCalls::TaskCalls(std::shared_ptr<const vok_store::Store> store,
                     std::weak_ptr<vok_interact::interaction::Orchestrator> orchestrator)
    : store_(std::move(store)), orchestrator_(std::move(orchestrator)) {}

std::optional<vok_core::Invocation> TaskCalls::invocation(std::string_view task,
                                                          std::string_view invocation) const {
  // The lock keeps the orchestrator alive until this call returns. A default-made `TaskCalls` has
  // no store and ends here too.
  const auto orchestrator = orchestrator_.lock();
  if (!store_ || !orchestrator) return std::nullopt;
  const auto record = orchestrator->team().task(task);
  if (!record) return std::nullopt;
  auto stored = store_->invocations().get(task_calls_project(*orchestrator, *record), invocation);
  // Two layers are checked: the read itself may have failed, or it succeeded and found no such
  // invocation. Both give none, and the caller then draws the line without a card.
  if (!stored || !*stored) return std::nullopt;
  // A call the task's agent made outside any work of its own ran in the task.
  if (!(*stored)->work || (*stored)->work->empty()) (*stored)->work = "task:" + std::string(task);
  return std::move(**stored);
}

Value orch_event(const vok_turn::labels::Labels& labels,
                 const vok_turn::activity::ArtifactNames& names, const TaskCalls& calls,
                 Value event) {
  return events::event_of(orch_record(labels, names, calls, std::move(event)));
}

events::Orch orch_record(const vok_turn::labels::Labels& labels,
                         const vok_turn::activity::ArtifactNames& names, const TaskCalls& calls,
                         Value event) {
  // Decoding leaves `event` intact, so the JSON that arrived is what the record carries, not a
  // re-encoding of `read`.
  if (auto read = json::from_value<vok_orchestrate::event::OrchEvent>(event))
    return orch_record_of(labels, names, calls, *read,
                          vok_interact::orchestration::event_line(*read), std::move(event));
  events::Orch out;
  out.event = std::move(event);
  return out;
}

events::Orch orch_record_of(const vok_turn::labels::Labels& labels,
                            const vok_turn::activity::ArtifactNames& names, const TaskCalls& calls,
                            const vok_orchestrate::event::OrchEvent& read,
                            const std::optional<vok_interact::orchestration::EventLine>& said,
                            Value event) {
  events::Orch out;
  // The wording and the activity line are filled independently: an event may have either, both or
  // neither, and what is not filled keeps its default.
  if (said) {
    out.line = said->text;
    out.tone = written(said->tone);
  }
  if (const auto* agent = std::get_if<vok_orchestrate::event::kind::Agent>(&read.kind))
    if (auto line = vok_turn::activity::describe(labels, names, agent->event)) {
      // A finished call drawn as a card: the card of the invocation the task's call made.
      if (vok_turn::activity::wants_card(*line, labels))
        if (const auto* r =
                std::get_if<vok_runtime::events::HarnessEvent::ToolResult>(&agent->event.kind))
          if (auto called = calls.invocation(agent->task, r->invocation))
            vok_turn::activity::with_card(*line, *called, labels);
      // Written only after the card step, since this makes the JSON copy that the page gets; a
      // card added to `line` later would not be in it.
      out.activity = written(*line);
    }
  out.event = std::move(event);
  return out;
}

void forward(vok_turn::labels::Labels labels, TaskCalls calls, std::shared_ptr<Feed> feed,
             vok_interact::interaction::OrchEvents::Receiver events,
             const vok_os::sync::CancelToken& stop) {
  // Stays empty for the whole run, so live activity lines are described without artifact names.
  const vok_turn::activity::ArtifactNames no_names;
  while (true) {
    auto got = events.recv(stop);
    if (!got) {
      // Lag is the one error that does not end the loop. With 12 events skipped, the page gets
      // {"kind": "orch_lagged", "missed": 12} and receiving goes on.
      if (got.error().reason != vok_os::sync::WaitError::lagged) return;  // closed, or stopped
      feed->send(events::event_of(events::OrchLagged{.missed = got.error().skipped}));
      continue;
    }
    Value event = std::move(*got);
    if (!event.is_object()) continue;
    // Tested before the decoding in `orch_event`, which a frequent piece thus never pays for.
    // `text_piece` only reads `event`, so it is whole for the branches below when this gives none.
    if (auto piece = text_piece(event)) {
      // Frequent, and worth nothing once read: neither numbered nor kept, so a talkative
      // agent never pushes questions, turn ends or the team's changes out of the backlog.
      feed->pass(std::move(*piece));
      continue;
    }
    if (const std::string* type = text_at(event, "type"); type && *type == "posted") {
      // `session` points into `event`, so it must be copied out before `event` goes away. Moving
      // "post" out below touches a different member and leaves it valid.
      const std::string* session = text_at(event, "session");
      auto post = event.find("post");
      feed->send(events::event_of(
          events::OrchPost{.session = session ? *session : std::string(),
                           .post = post != event.end() ? std::move(*post) : Value()}));
      continue;
    }
    feed->send(orch_event(labels, no_names, calls, std::move(event)));
  }
}

}  // namespace vok_host::orchestration

namespace vok_host {

Following::Following(std::shared_ptr<Feed> feed, vok_interact::interaction::SharedLabelers labelers,
                     std::shared_ptr<const vok_store::Store> store, const CancelToken& stop)
    : feed_(std::move(feed)),
      labelers_(std::move(labelers)),
      store_(std::move(store)),
      stop_(stop) {}

// Projects are compared, not objects: another orchestrator of the same project keeps the running
// forwarder. A null one stops the forwarding.
void Following::follow(SharedOrchestrator orchestrator) {
  std::lock_guard lock(mutex_);
  if (followed_ && orchestrator && followed_->project() == orchestrator->project()) return;
  if (followed_) {
    // The old project's forwarder stops at its next wait and sends nothing more.
    followed_stop_.cancel();
    // Joining before the next start keeps two projects' events from mixing in the feed. Waiting
    // with `mutex_` held cannot deadlock on it, as the forwarder's lambda captures no `this` and
    // never takes that lock.
    if (forwarder_.joinable()) forwarder_.join();
    followed_.reset();
  }
  if (!orchestrator) return;
  // Each forwarder gets a token of its own, since the last one stays cancelled; a switch of
  // project cancels this child and not `stop_`.
  followed_stop_ = stop_.child();
  // The captures are made on the calling thread, so the subscription exists before the new thread
  // runs and events sent while it starts are not missed.
  forwarder_ = std::jthread([labels = vok_turn::labels::Labels(labelers_),
                             calls = orchestration::TaskCalls(store_, orchestrator), feed = feed_,
                             events = orchestrator->subscribe(), stop = followed_stop_]() mutable {
    vok_os::sync::set_current_thread_name("vok-orch-feed");
    vok_host::orchestration::forward(std::move(labels), std::move(calls), std::move(feed),
                                     std::move(events), stop);
  });
  // Set last: if starting the thread throws, nothing counts as followed, and a later call for the
  // same project tries again instead of returning early.
  followed_ = std::move(orchestrator);
}

}  // namespace vok_host
