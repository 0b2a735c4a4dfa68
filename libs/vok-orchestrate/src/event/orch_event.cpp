// The orchestrator event's field tables and its flattened envelope. The kinds are records of
// the codec; what is particular to events is that their tag stands behind the envelope keys
// and that a reader of the log also takes the tag as the kind's index, so the event holds its
// own small table of tagged variants (`Kinds`) instead of the codec's internally tagged form.
#include "vok_orchestrate/event/orch_event.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_store/scrub.hpp"

namespace vok_orchestrate::event {

namespace json = vok_core::json;
using namespace kind;

namespace {

// The bound `Message::of` hands to the clipping of a message's text. A `Message` filled in
// directly, or read back from the log, does not pass through it.
constexpr std::size_t kMessageChars = 1000;

// An agent's state as an event holds it: written as the word, and read as a stored record
// reads it (the word, or a one-key object whose value is null or, here, {}), and besides by
// its index in declaration order (0 idle to 4 terminated), which a reader of the log may
// meet. Stored agent records keep to the word and object forms.
struct EventAgentState {
  // Writes through the codec of stored records, so the index form is only ever read, never
  // produced here.
  static json::Status write(json::Writer& w, record::AgentState state) {
    return json::Codec<record::AgentState>::write(w, state);
  }
  static json::Status read(const json::In& in, record::AgentState& out) {
    // Must equal the number of values of `record::AgentState`, since it is what guards the cast
    // below. A value added to the enum without raising it would be refused when it comes as an
    // index.
    constexpr std::uint64_t kStates = 5;
    switch (in.kind()) {
      case json::Kind::string:
      case json::Kind::object:
        return json::Codec<record::AgentState>::read(in.with_mode(json::Mode::content), out);
      case json::Kind::u64:
        // The range is checked before the cast, so no number without a named state gets into
        // `out`: 4 reads as terminated, while 5 fails with "variant index 0 <= i < 5".
        if (in.node().num.u < kStates) {
          out = static_cast<record::AgentState>(in.node().num.u);
          return {};
        }
        return std::unexpected(
            json::invalid_value(fmt::format("integer `{}`", in.node().num.u),
                                fmt::format("variant index 0 <= i < {}", kStates)));
      // Null, booleans, arrays and any other form that is neither word, object nor unsigned number
      // end here as a wrong type, not as an unknown state.
      default:
        return std::unexpected(json::invalid_type(in, "variant identifier"));
    }
  }
};

// ---- the kinds' field tables ----

constexpr auto kAutomation = json::record<Automation>(
    "struct variant EventKind::Automation", json::field("automation", &Automation::automation),
    json::field("run", &Automation::run));
constexpr auto kAgentSpawned = json::record<AgentSpawned>(
    "struct variant EventKind::AgentSpawned", json::field("agent", &AgentSpawned::agent),
    json::field("parent", &AgentSpawned::parent), json::field("model", &AgentSpawned::model));
// `AgentState` is here the event kind, not the enum `record::AgentState` that its `state` field
// holds. The field's own codec is what lets `"state": 4` be read in an event, where the default
// codec of the enum would not take a number.
constexpr auto kAgentState = json::record<AgentState>(
    "struct variant EventKind::AgentState", json::field("agent", &AgentState::agent),
    json::field("state", &AgentState::state).with_codec<EventAgentState>());
constexpr auto kTaskCreated = json::record<TaskCreated>(
    "struct variant EventKind::TaskCreated", json::field("task", &TaskCreated::task),
    json::field("owner", &TaskCreated::owner), json::field("origin", &TaskCreated::origin),
    json::field("parent", &TaskCreated::parent), json::field("objective", &TaskCreated::objective),
    json::field("after", &TaskCreated::after));
constexpr auto kTaskQueued = json::record<TaskQueued>("struct variant EventKind::TaskQueued",
                                                      json::field("task", &TaskQueued::task),
                                                      json::field("reason", &TaskQueued::reason));
constexpr auto kTaskStarted = json::record<TaskStarted>(
    "struct variant EventKind::TaskStarted", json::field("task", &TaskStarted::task),
    json::field("agent", &TaskStarted::agent), json::field("attempt", &TaskStarted::attempt),
    json::field("model", &TaskStarted::model),
    json::field("brief_tokens", &TaskStarted::brief_tokens));
constexpr auto kDelegated = json::record<Delegated>(
    "struct variant EventKind::Delegated", json::field("from_agent", &Delegated::from_agent),
    json::field("from_task", &Delegated::from_task), json::field("to_agent", &Delegated::to_agent),
    json::field("task", &Delegated::task));
constexpr auto kTaskWaiting = json::record<TaskWaiting>("struct variant EventKind::TaskWaiting",
                                                        json::field("task", &TaskWaiting::task),
                                                        json::field("on", &TaskWaiting::on));
constexpr auto kTaskResumed = json::record<TaskResumed>("struct variant EventKind::TaskResumed",
                                                        json::field("task", &TaskResumed::task));
constexpr auto kAsked = json::record<Asked>(
    "struct variant EventKind::Asked", json::field("task", &Asked::task),
    json::field("agent", &Asked::agent), json::field("question", &Asked::question),
    json::field("preview", &Asked::preview));
constexpr auto kAnswered = json::record<Answered>(
    "struct variant EventKind::Answered", json::field("task", &Answered::task),
    json::field("question", &Answered::question), json::field("decision", &Answered::decision));
// Only `thread` is marked optional. `task` may be empty as well, which `tasks()` has to check
// before it names a task.
constexpr auto kMessage = json::record<Message>(
    "struct variant EventKind::Message", json::field("from", &Message::from),
    json::field("to", &Message::to), json::field("task", &Message::task),
    json::field("text", &Message::text), json::field("delivered", &Message::delivered),
    json::field("thread", &Message::thread).optional());
constexpr auto kRulesApplied = json::record<RulesApplied>(
    "struct variant EventKind::RulesApplied", json::field("task", &RulesApplied::task),
    json::field("applied", &RulesApplied::applied),
    json::field("held_back", &RulesApplied::held_back));
constexpr auto kAgent =
    json::record<Agent>("struct variant EventKind::Agent", json::field("task", &Agent::task),
                        json::field("agent", &Agent::agent), json::field("event", &Agent::event));
constexpr auto kSession = json::record<Session>("struct variant EventKind::Session",
                                                json::field("agent", &Session::agent),
                                                json::field("event", &Session::event));
constexpr auto kArtifactProduced = json::record<ArtifactProduced>(
    "struct variant EventKind::ArtifactProduced", json::field("task", &ArtifactProduced::task),
    json::field("agent", &ArtifactProduced::agent),
    json::field("artifact", &ArtifactProduced::artifact));
constexpr auto kTaskRetry = json::record<TaskRetry>(
    "struct variant EventKind::TaskRetry", json::field("task", &TaskRetry::task),
    json::field("attempt", &TaskRetry::attempt), json::field("error", &TaskRetry::error),
    json::field("delay_ms", &TaskRetry::delay_ms));
constexpr auto kBudgetExceeded = json::record<BudgetExceeded>(
    "struct variant EventKind::BudgetExceeded", json::field("task", &BudgetExceeded::task),
    json::field("limit", &BudgetExceeded::limit));
constexpr auto kTaskFinished = json::record<TaskFinished>(
    "struct variant EventKind::TaskFinished", json::field("task", &TaskFinished::task),
    json::field("state", &TaskFinished::state), json::field("result", &TaskFinished::result),
    json::field("error", &TaskFinished::error), json::field("usage", &TaskFinished::usage),
    json::field("run_ms", &TaskFinished::run_ms));
constexpr auto kScheduled = json::record<Scheduled>(
    "struct variant EventKind::Scheduled", json::field("schedule", &Scheduled::schedule),
    json::field("agent", &Scheduled::agent), json::field("objective", &Scheduled::objective),
    json::field("says", &Scheduled::says));
constexpr auto kWork =
    json::record<Work>("struct variant EventKind::Work", json::field("item", &Work::item),
                       json::field("by", &Work::by));
constexpr auto kWorkRemoved = json::record<WorkRemoved>("struct variant EventKind::WorkRemoved",
                                                        json::field("item", &WorkRemoved::item),
                                                        json::field("title", &WorkRemoved::title));
constexpr auto kBoard =
    json::record<Board>("struct variant EventKind::Board", json::field("board", &Board::board),
                        json::field("by", &Board::by));
constexpr auto kBoardRemoved = json::record<BoardRemoved>(
    "struct variant EventKind::BoardRemoved", json::field("board", &BoardRemoved::board),
    json::field("goal", &BoardRemoved::goal));
constexpr auto kPosted = json::record<Posted>(
    "struct variant EventKind::Posted", json::field("session", &Posted::session),
    json::field("task", &Posted::task), json::field("post", &Posted::post));
constexpr auto kScheduleChanged = json::record<ScheduleChanged>(
    "struct variant EventKind::ScheduleChanged",
    json::field("schedule", &ScheduleChanged::schedule),
    json::field("agent", &ScheduleChanged::agent), json::field("says", &ScheduleChanged::says),
    json::field("paused", &ScheduleChanged::paused));
// `is_stored()` keeps this kind out of the log, but it needs a table all the same, because
// `kKinds` must cover each alternative of `EventKind`.
constexpr auto kGroup =
    json::record<Group>("struct variant EventKind::Group", json::field("group", &Group::group));
// `agent` and `says` fall back to their defaults when an object lacks them; `schedule` has no such
// fallback.
constexpr auto kUnscheduled = json::record<Unscheduled>(
    "struct variant EventKind::Unscheduled", json::field("schedule", &Unscheduled::schedule),
    json::field("agent", &Unscheduled::agent).or_default(),
    json::field("says", &Unscheduled::says).or_default());

// ---- the kinds by tag and index ----

template <class... Rs>
class Kinds {
 public:
  // One number for three things that must agree: the field tables, the tags and the alternatives
  // of `EventKind`. It is also the upper bound for a tag given as an index.
  static constexpr std::size_t N = sizeof...(Rs);

  // The position ties a tag to its record: `tags[i]` and the i-th record both belong to
  // alternative i of the variant. The array's length is bound to the number of records, so a
  // missing tag does not compile, but a misplaced one can.
  constexpr Kinds(std::array<std::string_view, N> tags, Rs... records)
      : tags_(tags), records_(records...) {}

  std::string_view tag(const EventKind& k) const { return tags_[k.index()]; }
  std::span<const std::string_view> tags() const { return tags_; }

  // Writes the keys of the kind alone, without braces or tag. The caller must have an object open
  // and have written `type` into it, as `json_write` does.
  json::Status write_members(json::Writer& w, const EventKind& k) const {
    return write_impl(w, k, std::index_sequence_for<Rs...>{});
  }

  // The kind of the object `obj`, chosen by its member `type` (a tag or an index).
  json::Status read(const json::In& obj, EventKind& out) const {
    // 0 stands for "no tag seen yet". Once the tag is found, this holds its node index, which
    // serves both to detect a second `type` and to tell the record which member to pass over.
    std::uint32_t tag_node = 0;
    std::size_t which = N;
    // The whole object is gone through before the kind is read, so `type` may stand anywhere among
    // the keys, and a second one is refused even when both name the same kind.
    VOK_TRY(obj.each([&](const json::In& member) -> json::Status {
      if (member.key() != "type") return {};
      if (tag_node != 0) return std::unexpected(json::duplicate_field("type"));
      which = VOK_TRY(read_tag(member));
      tag_node = member.index();
      return {};
    }));
    // This check also guards `which`: past it, `which` came from `read_tag` and is below N. With
    // its starting value N, no alternative would match in `read_impl` and the reading would
    // succeed with `out` untouched.
    if (tag_node == 0) return std::unexpected(json::missing_field("type"));
    return read_impl(which, obj.with_mode(json::Mode::content), out, tag_node,
                     std::index_sequence_for<Rs...>{});
  }

 private:
  // Both forms lead to the same position: "task_retry" is found at place 16 of the table, and the
  // number 16 gives that place directly. Words are compared exactly, and an unknown one fails with
  // the list of known tags.
  json::Result<std::size_t> read_tag(const json::In& tag) const {
    if (tag.kind() == json::Kind::string) {
      for (std::size_t i = 0; i < N; ++i)
        if (tags_[i] == tag.str()) return i;
      return std::unexpected(json::unknown_variant(tag.str(), tags()));
    }
    if (tag.kind() == json::Kind::u64) {
      // Compared as the full 64-bit number before it is narrowed, so a huge value cannot wrap into
      // a valid index. With 28 kinds, 27 is the last one taken.
      if (tag.node().num.u < N) return static_cast<std::size_t>(tag.node().num.u);
      return std::unexpected(json::invalid_value(fmt::format("integer `{}`", tag.node().num.u),
                                                 fmt::format("variant index 0 <= i < {}", N)));
    }
    return std::unexpected(json::invalid_type(tag, "variant identifier"));
  }

  // Turns the runtime index into a compile-time one. The fold tries I = 0, 1, 2 and so on, and
  // since the matching branch yields true, `||` stops there: for index 2 the first two tests are
  // false, the third record writes, and the rest are not looked at.
  template <std::size_t... I>
  json::Status write_impl(json::Writer& w, const EventKind& k, std::index_sequence<I...>) const {
    // Carries the result out of the fold, whose own value only says whether some index matched. An
    // error from the record's writing is therefore returned, not lost in the cast to void.
    json::Status status;
    (void)((k.index() == I ? (status = std::get<I>(records_).write_members(w, std::get<I>(k)), true)
                           : false) ||
           ...);
    return status;
  }

  // The same fold as in `write_impl`, chosen by the tag that was read and not by what `out` holds,
  // since `out` may still contain another kind.
  template <std::size_t... I>
  json::Status read_impl(std::size_t which, const json::In& obj, EventKind& out, std::uint32_t skip,
                         std::index_sequence<I...>) const {
    json::Status status;
    (void)((which == I ? (status = read_one<I>(obj, out, skip), true) : false) || ...);
    return status;
  }

  // The kind is read in place: an event that fails to read fails its whole reading, so what
  // `out` holds then does not matter.
  template <std::size_t I>
  json::Status read_one(const json::In& obj, EventKind& out, std::uint32_t skip) const {
    // `emplace` puts a fresh, default-built kind into the variant first, so nothing of an earlier
    // value of `out` can remain in fields the object does not give. `skip` is the node of `type`,
    // already used up by `read`.
    return std::get<I>(records_).read_object(obj, out.template emplace<I>(), skip);
  }

  // Views of string literals, which is why `tag()` and `OrchEvent::type()` can return a view that
  // outlives the event it was asked of.
  std::array<std::string_view, N> tags_;
  std::tuple<Rs...> records_;
};

// The order is part of the log's format, because a tag may also be read as its index: 0 is
// "automation" and 27 is "unscheduled". A kind put in the middle would give later indexes another
// meaning, so a new one belongs at the end, here and in `EventKind` alike. Renaming a tag makes
// rows already stored under the old word unreadable.
constexpr Kinds kKinds(std::array<std::string_view, 28>{"automation",    "agent_spawned",
                                                        "agent_state",   "task_created",
                                                        "task_queued",   "task_started",
                                                        "delegated",     "task_waiting",
                                                        "task_resumed",  "asked",
                                                        "answered",      "message",
                                                        "rules_applied", "agent",
                                                        "session",       "artifact_produced",
                                                        "task_retry",    "budget_exceeded",
                                                        "task_finished", "scheduled",
                                                        "work",          "work_removed",
                                                        "board",         "board_removed",
                                                        "posted",        "schedule_changed",
                                                        "group",         "unscheduled"},
                       kAutomation, kAgentSpawned, kAgentState, kTaskCreated, kTaskQueued,
                       kTaskStarted, kDelegated, kTaskWaiting, kTaskResumed, kAsked, kAnswered,
                       kMessage, kRulesApplied, kAgent, kSession, kArtifactProduced, kTaskRetry,
                       kBudgetExceeded, kTaskFinished, kScheduled, kWork, kWorkRemoved, kBoard,
                       kBoardRemoved, kPosted, kScheduleChanged, kGroup, kUnscheduled);
// Catches an alternative added to `EventKind` without a tag and table here. It compares counts
// only; keeping the order right is left to whoever edits the lists.
static_assert(decltype(kKinds)::N == std::variant_size_v<EventKind>);

// The envelope alone, read from the event's object (the kind's keys are skipped).
struct Envelope {
  // In a project's stream the row's number is the authority: `events_after` overwrites this with
  // it. In a task's trace the stored value counts, which `append_events_in` sets to the number in
  // the project's stream.
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string project;
};
// These three names and `type` share one flat object with the kind's own keys, so no kind may have
// a field called `seq`, `at_ms`, `project` or `type`.
constexpr auto kEnvelope = json::record<Envelope>(
    "struct OrchEvent", json::field("seq", &Envelope::seq), json::field("at_ms", &Envelope::at_ms),
    json::field("project", &Envelope::project));

}  // namespace

// A resumed task comes out as one flat object, such as
// {"seq":7,"at_ms":1000,"project":"demo","type":"task_resumed","task":"t1"}. The kind's members
// are not nested under a key of their own.
json::Status json_write(json::Writer& w, const OrchEvent& v) {
  VOK_TRY(w.begin_object());
  VOK_TRY(kEnvelope.write_members(w, Envelope{v.seq, v.at_ms, v.project}));
  VOK_TRY(w.key("type"));
  VOK_TRY(w.string(kKinds.tag(v.kind)));
  VOK_TRY(kKinds.write_members(w, v.kind));
  return w.end_object();
}

// Goes over the same object twice, once for the envelope and once for the kind. The kind is read
// straight into `out` while the envelope is copied over at the end, so after a failure `out` may
// hold a mix of old and new and must not be used.
json::Status json_read(const json::In& in, OrchEvent& out) {
  if (in.kind() != json::Kind::object)
    return std::unexpected(json::invalid_type(in, "struct OrchEvent"));
  Envelope envelope;
  VOK_TRY(kEnvelope.read_object(in, envelope, 0));
  VOK_TRY(kKinds.read(in, out.kind));
  out.seq = envelope.seq;
  out.at_ms = envelope.at_ms;
  out.project = std::move(envelope.project);
  return {};
}

std::string_view OrchEvent::type() const {
  return kKinds.tag(kind);
}

// Tells whether the event belongs in the log: groups do not, nor do the text pieces of an agent's
// running answer, while an agent's other events do. The append functions of the event log do not
// ask this themselves, so it has to be asked before them.
bool OrchEvent::is_stored() const {
  if (std::holds_alternative<Group>(kind)) return false;
  if (const auto* a = std::get_if<Agent>(&kind))
    return !std::holds_alternative<vok_runtime::events::HarnessEvent::TextDelta>(a->event.kind);
  return true;
}

// `logged_form` stores this form. It works on a copy, so the event itself keeps the item's full
// log: of three entries, the stored event holds only the third.
OrchEvent OrchEvent::stored_form() const {
  OrchEvent out = *this;
  // The size test also covers an empty log, for which `end() - 1` would not be a valid position.
  if (auto* w = std::get_if<Work>(&out.kind); w && w->item.log.size() > 1)
    w->item.log.erase(w->item.log.begin(), w->item.log.end() - 1);
  return out;
}

// Decides which task traces receive a copy of the event, since `append_events_in` appends one for
// each id given here. The views point into the event's own strings, so they hold only while the
// event lives unchanged.
std::vector<std::string_view> OrchEvent::tasks() const {
  return std::visit(
      [&](const auto& k) -> std::vector<std::string_view> {
        using K = std::decay_t<decltype(k)>;
        // A delegation shows in the traces of both the new task and the one that handed it over.
        // Should both ids be equal, the id is given once; otherwise that trace would get the same
        // event twice.
        if constexpr (std::is_same_v<K, Delegated>) {
          if (k.task == k.from_task) return {k.task};
          return {k.task, k.from_task};
        } else if constexpr (std::is_same_v<K, Message>) {
          if (!k.task) return {};
          return {*k.task};
        } else if constexpr (std::is_same_v<K, TaskCreated> || std::is_same_v<K, TaskQueued> ||
                             std::is_same_v<K, TaskStarted> || std::is_same_v<K, TaskWaiting> ||
                             std::is_same_v<K, TaskResumed> || std::is_same_v<K, Asked> ||
                             std::is_same_v<K, Answered> || std::is_same_v<K, RulesApplied> ||
                             std::is_same_v<K, Agent> || std::is_same_v<K, ArtifactProduced> ||
                             std::is_same_v<K, TaskRetry> || std::is_same_v<K, BudgetExceeded> ||
                             std::is_same_v<K, TaskFinished> || std::is_same_v<K, Posted>) {
          return {k.task};
        } else {
          // A kind not named above lands here without a compile error and reaches no task's trace.
          // A new kind that has a `task` must therefore be added to the list.
          return {};
        }
      },
      kind);
}

// True only for an exact id. An event that names no task, such as a change to a board, concerns
// none.
bool OrchEvent::concerns(std::string_view task) const {
  const std::vector<std::string_view> ids = tasks();
  return std::ranges::find(ids, task) != ids.end();
}

// The text is scrubbed before it is clipped, so the scrubbing sees it whole; cut first, something
// it looks for could be split at the end and no longer be recognised.
Message Message::of(std::string from, std::string to, std::optional<std::string> task,
                    std::string_view text, bool delivered, std::optional<std::string> thread) {
  return Message{std::move(from), std::move(to),
                 std::move(task), record::clip(vok_store::scrub::scrub(text), kMessageChars),
                 delivered,       std::move(thread)};
}

// Project `demo` has the stream `orch:demo`. Rows are found again by this name alone, so another
// prefix would leave the events already logged out of reach.
std::string stream_of(std::string_view project) {
  return "orch:" + std::string(project);
}

// Task `t1` of project `demo` has the trace `orch-trace:demo/t1`. The prefix differs from that of
// `stream_of` at its fifth character, so a trace cannot share a name with a project's stream, and
// the numbering of `events_after` stays apart from it.
std::string trace_stream_of(std::string_view project, std::string_view task) {
  return "orch-trace:" + std::string(project) + "/" + std::string(task);
}

}  // namespace vok_orchestrate::event
