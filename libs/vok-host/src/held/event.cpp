// One event of a place's stream (held.hpp `held_event`). The other runtime's stream is the
// feed it sends its own page; of it only the kinds below reach this feed, each cut down to its
// listed members, and only for what this host holds on that place: a held chat of the
// event's session, or a resource of such a chat or of a project Terminal route opened to that
// place. Everything else is dropped without a word; nothing here fails.
//
// After a finished turn a follow-up thread reads the chat again and counts the changes its
// project copy waits with; the relay does not wait for it. The thread is one of the host's own
// (`HostThreads`), which the program's stop waits for; once the stop began none starts, and the
// next start reads the chat again, as after a killed process.
#include <array>

#include "../conversations.hpp"
#include "../copy/bring.hpp"
#include "../notify/notices.hpp"
#include "../resource/family.hpp"
#include "desk.hpp"
#include "held.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_host/feed.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::held {

namespace {

using namespace std::string_view_literals;

struct KindFields {
  std::string_view kind;
  std::span<const std::string_view> fields;
  bool resource;  // carries a "ref" matched against what this host holds
};

constexpr std::array kTextFields{"kind"sv, "session"sv, "text"sv};
constexpr std::array kTermFields{"kind"sv,   "session"sv, "ref"sv, "generation"sv,
                                 "cursor"sv, "data"sv,    "exit"sv};
constexpr std::array kProcFields{"kind"sv, "session"sv, "ref"sv, "event"sv, "here"sv};
constexpr std::array kOrchFields{"kind"sv, "session"sv, "ref"sv,     "event"sv,
                                 "line"sv, "tone"sv,    "activity"sv};
constexpr std::array kEventFields{"kind"sv, "session"sv, "event"sv, "activity"sv};
constexpr std::array kApprovalFields{"kind"sv, "session"sv, "id"sv,      "request"sv,
                                     "line"sv, "title"sv,   "choices"sv, "chat"sv};
constexpr std::array kStartedFields{"kind"sv, "session"sv, "input"sv};
constexpr std::array kFinishedFields{
    "kind"sv,  "session"sv, "ok"sv,    "cancelled"sv, "error"sv,      "out_of_credit"sv, "answer"sv,
    "steps"sv, "footer"sv,  "index"sv, "resume"sv,    "elapsed_ms"sv, "undelivered"sv};
constexpr std::array kFilesFields{"kind"sv, "session"sv, "ref"sv, "project"sv, "paths"sv};
constexpr std::array kClosedFields{"kind"sv, "id"sv};

constexpr std::array kKinds{
    KindFields{"text", kTextFields, false},
    KindFields{"term", kTermFields, true},
    KindFields{"proc", kProcFields, true},
    KindFields{"orch", kOrchFields, true},
    KindFields{"event", kEventFields, false},
    KindFields{"approval", kApprovalFields, false},
    KindFields{"turn_started", kStartedFields, false},
    KindFields{"turn_finished", kFinishedFields, false},
    KindFields{"files_changed", kFilesFields, true},
    KindFields{"approval_closed", kClosedFields, false},
};

// Whether a resource event's reference names something this host holds on `place`.
bool held_resource(const Context& x, std::string_view place, const Value& ref_value) {
  auto ref = vok_core::json::from_value<vok_core::resource::ResourceRef>(ref_value);
  if (!ref) return false;
  if (ref->authority.scope == vok_core::resource::ResourceAuthority::Scope::Chat) {
    const auto chat = held_chat(x, ref->location.session);
    return chat && chat->place == place && chat->runtime == ref->location.runtime &&
           chat->remote_project == ref->location.project;
  }
  const auto route = x.resources().routes().get(ref->authority.route);
  return route && route->place && *route->place == place &&
         route->runtime == ref->location.runtime && route->project == ref->location.project &&
         ref->kind == vok_core::resource::ResourceKind::Terminal && route->terminal == ref->id;
}

void closed_remote(const Context& x, std::string_view place, const Value& reduced) {
  const Value remote = reduced.value("id", Value());
  std::optional<std::pair<std::string, std::string>> found;
  x.held().with_live([&](auto& live) {
    for (const auto& [session, entry] : live)
      for (const auto& [q, bytes] : entry.questions)
        if (q.value("remote_id", Value()) == remote && q.value("place", Value()) == place) {
          const Value id = q.value("id", Value());
          found.emplace(session, id.is_string() ? id.template get<std::string>() : "");
          return;
        }
  });
  if (found) close_held_question(x, found->first, found->second);
}

void approval_asked(const Context& x, const HeldChat& chat, const Value& reduced) {
  auto made = held_question(x, chat, runtime_of(x, chat), reduced);
  if (!made) return;
  Value question = std::move(*made);
  const Value id = question["id"];
  Value event{{"kind", "approval"}};
  for (auto& [key, value] : question.items()) event[key] = value;
  std::vector<std::string> gone;
  // A question already known (by its local id, in any held chat) is not asked again.
  const bool known = x.held().with_live([&](auto& live) {
    for (const auto& [session, entry] : live)
      for (const auto& [q, bytes] : entry.questions)
        if (q.value("id", Value()) == id) return true;
    gone = keep_question(live, chat.session, std::move(question));
    return false;
  });
  if (known) return;
  for (const auto& closed : gone) x.feed->send(Value{{"kind", "approval_closed"}, {"id", closed}});
  x.notices().soon();
  x.feed->send(std::move(event));
}

// The follow-up of a finished turn: the chat read again, its copy's changes counted.
void after_turn(const Context& x, const HeldChat& chat) {
  if (!held_read(x, chat)) return;
  if (auto changes = copying::place_changes(x, chat)) keep_changes(x, chat, *changes);
  if (auto again = held_chat(x, chat.session)) emit_held_summary(x, *again);
}

void turn_finished(const Context& x, const HeldChat& chat, Value reduced) {
  std::vector<std::string> closed;
  x.held().with_live([&](auto& live) {
    HeldLive& entry = live[chat.session];
    entry.running.reset();
    entry.followed = false;
    entry.events.clear();
    for (const auto& [q, bytes] : entry.questions)
      if (auto id = q.find("id"); id != q.end() && id->is_string())
        closed.push_back(id->template get<std::string>());
    entry.questions.clear();
  });
  for (const auto& id : closed) x.feed->send(Value{{"kind", "approval_closed"}, {"id", id}});
  HeldChat copy = chat;
  copy.updated_at = vok_core::time::DateTime::now();
  if (auto index = reduced.find("index"); index != reduced.end() && index->is_number()) {
    std::uint32_t candidate = 1;
    if (whole(*index))
      candidate = static_cast<std::uint32_t>((index->get<std::uint64_t>() & 0xffff'ffffU) + 1U);
    copy.turns = std::max(copy.turns, candidate);
  }
  (void)vok_interact::held::keep(*x.engine, copy);  // the next read writes it again
  const auto shown = x.held().shown();
  reduced["summary"] = shown && *shown == chat.session ? held_summary(x, copy) : Value();
  x.feed->send(std::move(reduced));
  emit_working_all(x);
  // Refused once the program's stop began.
  (void)x.conversations.threads().start(
      "vok-held-after", [host = x.conversations.shared_from_this(), copy = std::move(copy)] {
        after_turn(Context(*host), copy);
      });
}

}  // namespace

void held_event(const Context& x, std::string_view place, const Value& event) {
  if (!event.is_object()) return;
  const auto kind_it = event.find("kind");
  if (kind_it == event.end() || !kind_it->is_string()) return;
  const std::string& kind = kind_it->get_ref<const std::string&>();
  const auto taken = std::ranges::find(kKinds, kind, &KindFields::kind);
  if (taken == kKinds.end()) return;
  Value reduced = only(event, taken->fields);

  if (kind == "approval_closed") return closed_remote(x, place, reduced);
  const auto session = reduced.find("session");
  if (session == reduced.end() || !session->is_string()) return;

  if (taken->resource && reduced.contains("ref")) {
    if (held_resource(x, place, reduced["ref"])) x.feed->send(std::move(reduced));
    return;
  }
  const auto chat = held_chat(x, session->get_ref<const std::string&>());
  if (!chat || chat->place != place) return;
  if (kind == "approval") return approval_asked(x, *chat, reduced);
  if (kind == "turn_started") {
    // The questions still open here are of a turn that ended without its end reaching this
    // side (its runtime stopped): they are gone there, and a new question may have one of their
    // ids (that runtime numbers its questions anew at every start).
    // The input is kept and told as a card's line is, whatever that runtime sent.
    std::optional<std::string> input;
    if (auto it = reduced.find("input"); it != reduced.end() && it->is_string()) {
      input = held_input(it->get_ref<const std::string&>());
      *it = *input;
    }
    std::vector<std::string> gone;
    x.held().with_live([&](auto& live) {
      HeldLive& entry = live[chat->session];
      entry.running = input;
      entry.followed = true;
      entry.events.clear();
      for (const auto& [q, bytes] : entry.questions)
        if (auto id = q.find("id"); id != q.end() && id->is_string())
          gone.push_back(id->template get<std::string>());
      entry.questions.clear();
    });
    for (const auto& id : gone) x.feed->send(Value{{"kind", "approval_closed"}, {"id", id}});
    x.feed->send(std::move(reduced));
    emit_working_all(x);
    return;
  }
  if (kind == "turn_finished") return turn_finished(x, *chat, std::move(reduced));
  x.feed->send(std::move(reduced));
}

}  // namespace vok_host::held
