// Making, opening and leaving held chats (held.hpp).
//
// A chat is made on a place only after the project's copy reached it (the copy may first ask
// the person about a big first copy: then nothing is made on either side). The record is kept
// here once the place answered with the chat's session; a store failure then leaves the chat
// there without a record here, which the person sees as the error.
#include <fmt/format.h>

#include <chrono>

#include "../conversations.hpp"
#include "../copy/send.hpp"
#include "../picture.hpp"
#include "../resource/family.hpp"
#include "../window_views.hpp"
#include "desk.hpp"
#include "held.hpp"
#include "route.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::held {

namespace {

// A relay is waited for this long from the start of the wait; one not ready by then is gone on
// without.
constexpr auto kRelayWait = std::chrono::seconds(5);

const Value& member_of(const Value& object, std::string_view key) {
  static const Value kNone;
  if (!object.is_object()) return kNone;
  const auto it = object.find(key);
  return it == object.end() ? kNone : *it;
}

}  // namespace

void ensure_relay(const Context& x, std::string_view place) {
  // Whatever the relay's step: one that found the place down or is waiting out its back-off
  // may still open its stream within the wait (the links' notice wakes it). The ready flag
  // changes with every stream the relay opens or loses, after the step that tells it, so it is
  // the one watched; only a relay that ended (its watch gone) is not waited for.
  auto watch = watch_relay(x, place);
  const auto deadline = vok_os::sync::Clock::now() + kRelayWait;
  while (!watch.ready.borrow_and_update())
    if (!watch.ready.changed_until(vok_os::sync::CancelToken::never(), deadline)) return;
}

Result<Making> held_make(const Context& x, std::string_view place, std::string_view model,
                         const vok_core::Project& project, bool big,
                         const vok_os::sync::CancelToken& cancel) {
  const auto& links = x.followed_links();
  HeldChat probe;
  probe.place = std::string(place);
  if (auto why = unreachable(links, probe)) return fail(*why);
  const auto runtime = links.runtime_id(place);
  if (!runtime || runtime->empty())
    return fail(fmt::format("{} runs an older version that cannot hold chats", place));
  ensure_relay(x, place);

  Value copy = VOK_TRY(copying::copy_send(x, place, project, big, cancel));
  if (const Value& ask = member_of(copy, "ask"); !ask.is_null()) return Making(Asked{ask});

  Value params{{"origin", vok_interact::held::runtime_id(*x.engine)},
               {"origin_project", project.id.str()},
               {"name", project.name},
               {"model", std::string(model)}};
  auto answer = links.chat(place, "chat_new", std::move(params));
  if (!answer) return std::unexpected(host_error(answer.error()));
  const Value& session = member_of(*answer, "session");
  if (!session.is_string() || session.get_ref<const std::string&>().empty())
    return fail(fmt::format("{} did not start the chat", place));
  const Value& summary = member_of(*answer, "summary");
  const Value& remote_project = member_of(member_of(*answer, "project"), "id");
  const Value& remote_model = member_of(summary, "model");

  HeldChat chat;
  chat.session = session.get<std::string>();
  chat.place = std::string(place);
  chat.runtime = *runtime;
  chat.project = project.id.str();
  chat.remote_project = remote_project.is_string() ? remote_project.get<std::string>() : "";
  chat.title = "";
  chat.model = remote_model.is_string() ? remote_model.get<std::string>() : std::string(model);
  chat.spec = std::string(model);
  const auto now = vok_core::time::DateTime::now();
  chat.created_at = now;
  chat.updated_at = now;
  chat.turns = 0;
  if (auto kept = vok_interact::held::keep(*x.engine, chat); !kept)
    return std::unexpected(host_error(kept.error()));
  x.held().with_live([&](auto& live) {
    HeldLive fresh;
    fresh.summary = held_summary_kept(summary);
    live[chat.session] = std::move(fresh);
  });
  return Making(Made{std::move(chat), std::move(copy)});
}

void leave_held(const Context& x, const vok_os::sync::CancelToken& cancel) {
  if (!x.held().take_shown()) return;
  SharedConv current = x.conversations.cur();
  if (current->is_running()) return;
  x.picture().refresh(cancel);
  x.feed->send(events::event_of(events::SummaryChanged{.summary = x.views().summary(current)}));
}

Value held_open(const Context& x, const HeldChat& chat, const vok_os::sync::CancelToken& cancel) {
  auto current = x.picture().project();
  if (!current || current->id.str() != chat.project) {
    leave_held(x, cancel);
    const std::string project = chat.project;
    // The chat is shown whether or not its project could be opened.
    (void)x.conversations.switch_to(
        std::nullopt,
        [&](vok_interact::interaction::Interaction& ix) -> Status {
          auto opened = ix.projects().open_project(project);
          if (!opened) return std::unexpected(host_error(opened.error()));
          return {};
        },
        cancel);
  }
  x.held().show(chat.session);
  ensure_relay(x, chat.place);
  // An unreachable runtime still opens the chat with what is known here.
  (void)held_read(x, chat);
  const HeldChat fresh = held_chat(x, chat.session).value_or(chat);
  Value summary = held_summary(x, fresh);
  x.feed->send(events::event_of(events::SummaryChanged{.summary = summary}));
  emit_working_all(x);
  return summary;
}

void forget_place(const Context& x, std::string_view place,
                  const std::vector<std::string>& sessions,
                  const vok_os::sync::CancelToken& cancel) {
  auto pruned = x.resources().routes().prune(
      [&](const resource::ProjectRoute& route) { return route.place && *route.place == place; });
  for (const auto& ref : pruned.removed) x.resources().subscribers().unsubscribe(ref);
  for (const auto& session : sessions) x.resources().subscribers().remove_session(session);
  std::vector<std::string> closed;
  x.held().with_live([&](auto& live) {
    for (const auto& session : sessions) {
      const auto it = live.find(session);
      if (it == live.end()) continue;
      for (const auto& [q, bytes] : it->second.questions)
        if (auto id = q.find("id"); id != q.end() && id->is_string())
          closed.push_back(id->template get<std::string>());
      live.erase(it);
    }
  });
  for (const auto& id : closed) x.feed->send(Value{{"kind", "approval_closed"}, {"id", id}});
  x.held().forget(place);
  if (const auto shown = x.held().shown();
      shown && std::ranges::find(sessions, *shown) != sessions.end()) {
    leave_held(x, cancel);
    x.feed->send(events::event_of(
        events::SummaryChanged{.summary = x.views().summary(x.conversations.cur())}));
  }
  emit_working_all(x);
}

}  // namespace vok_host::held
