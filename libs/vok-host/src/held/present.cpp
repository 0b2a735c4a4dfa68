// The lookups of held chats and how they are presented (held.hpp): the summary the page shows
// for the shown held chat, the parts of "hello", the chat-list rows and the working rows.
#include <fmt/format.h>

#include "../conversations.hpp"
#include "../window_views.hpp"
#include "desk.hpp"
#include "held.hpp"
#include "route.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::held {

namespace {

namespace links = vok_interact::links;

// Null both for a missing time and for one that cannot be written as RFC 3339, so a bad date never
// costs the caller its row.
Value time_text(const std::optional<vok_core::time::DateTime>& t) {
  if (!t) return Value();
  auto text = vok_core::time::format_rfc3339(*t);
  return text ? Value(*text) : Value();
}

// The first eight bytes: "0123456789ab" gives "01234567". An id of eight bytes or fewer comes back
// whole.
std::string short_of(std::string_view session) {
  return std::string(session.substr(0, 8));
}

// The stored project of `id`; none when it is missing or the store fails.
std::optional<vok_core::Project> stored_project(const Context& x, std::string_view id) {
  auto found = x.engine->store()->projects().get(id);
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

}  // namespace

// An empty id is answered here with none, without asking the engine.
std::optional<HeldChat> held_chat(const Context& x, std::string_view session) {
  if (session.empty()) return std::nullopt;
  return vok_interact::held::get(*x.engine, session);
}

// None both when no held chat is shown and when the shown id no longer has a record, so callers
// need only one check.
std::optional<HeldChat> shown_held(const Context& x) {
  const auto shown = x.held().shown();
  if (!shown) return std::nullopt;
  return held_chat(x, *shown);
}

// The chat named under `key`, else the shown one. Params that are no object, or a member that is
// missing, empty or not a text, fall back to the shown chat. An id that is given but unknown gives
// none instead, so a call naming one chat never lands on another.
std::optional<HeldChat> held_for(const Context& x, const Value& params, std::string_view key) {
  if (params.is_object())
    if (auto it = params.find(key); it != params.end() && it->is_string())
      if (const auto& id = it->get_ref<const std::string&>(); !id.empty()) return held_chat(x, id);
  return shown_held(x);
}

// Unlike `stored_project`, this keeps a failing store and a missing project apart, each with its
// own message for the person.
Result<vok_core::Project> held_project(const Context& x, const HeldChat& chat) {
  auto found = x.engine->store()->projects().get(chat.project);
  if (!found) return fail(found.error().message());
  if (!*found) return fail("this chat's project is gone");
  return std::move(**found);
}

Value place_of(const Context& x, const HeldChat& chat) {
  // A place without a link state is reported as "gone", so `state` is a text in every case.
  const auto state = x.followed_links().state(chat.place);
  return Value{{"name", chat.place},
               {"state", state ? std::string(links::state_text(*state)) : std::string("gone")}};
}

// The recorded runtime comes first, then the id its link reports, then the place's own name.
// `held_read` puts this label before each question id, so a different order here would give the
// same questions other ids.
std::string runtime_of(const Context& x, const HeldChat& chat) {
  if (!chat.runtime.empty()) return chat.runtime;
  if (auto id = x.followed_links().runtime_id(chat.place); id && !id->empty()) return *id;
  return chat.place;
}

std::optional<std::string> unreachable(const Context& x, const HeldChat& chat) {
  return unreachable(x.followed_links(), chat);
}

Result<Value> on_place(const Context& x, const HeldChat& chat, std::string_view method,
                       Value params) {
  if (auto why = unreachable(x, chat)) return fail(*why);
  // The chat's own model goes along only where the caller named none; params that are no object
  // are passed on as they came.
  if (!chat.spec.empty() && params.is_object() && !params.contains("model"))
    params["model"] = chat.spec;
  auto reply = x.followed_links().chat(chat.place, method, std::move(params));
  if (!reply) return std::unexpected(host_error(reply.error()));
  return std::move(*reply);
}

// Starts from the summary of the current local conversation and overwrites the parts that belong
// to the held chat; members not set below keep their local values.
Value held_summary(const Context& x, const HeldChat& chat) {
  Value out = x.views().summary(x.conversations.cur());
  if (!out.is_object()) out = Value::object();
  // The callback runs under the live table's lock, so the entry cannot be replaced between the
  // reads below. Nothing called in here may enter `with_live` again.
  x.held().with_live([&](auto& live) {
    const auto entry = live.find(chat.session);
    const Value remote = entry == live.end() ? Value() : entry->second.summary;
    if (auto project = stored_project(x, chat.project)) {
      Value workspace = project->workspace ? Value(*project->workspace) : Value();
      out["project"] = Value{{"id", project->id.str()},
                             {"name", project->name},
                             {"target", project->target},
                             {"current", true},
                             {"workspace", std::move(workspace)}};
    }
    // Read back from `out`, so the session's `project_name` matches the project put into the
    // summary; null when there is none.
    Value name;
    if (auto p = out.find("project"); p != out.end() && p->is_object())
      if (auto n = p->find("name"); n != p->end()) name = *n;
    Value session;
    // The session from the last read wins. Before a first read, or when that read brought no
    // session, one is built from the stored record.
    if (remote.is_object() && remote.contains("session") && remote["session"].is_object()) {
      session = remote["session"];
    } else {
      session = Value{{"id", chat.session},
                      {"short", short_of(chat.session)},
                      {"title", chat.title},
                      {"created_at", time_text(chat.created_at)},
                      {"updated_at", time_text(chat.updated_at)},
                      {"turns", chat.turns},
                      {"tokens", 0},
                      {"current", true}};
    }
    // A session that came from the other computer may carry that computer's project, so it is
    // replaced by the project here; the remote id is given in `location`.
    session["project"] = chat.project;
    session["project_name"] = std::move(name);
    out["session"] = std::move(session);
    if (remote.is_object() && remote.contains("model") && remote["model"].is_string())
      out["model"] = remote["model"];
    else if (!chat.model.empty())
      out["model"] = chat.model;
    Value grants = remote.is_object() ? remote.value("grants", Value()) : Value();
    // Missing or null grants become an empty list, so the member is never null.
    out["grants"] = grants.is_null() ? Value::array() : std::move(grants);
    out["running"] = entry != live.end() && entry->second.running.has_value();
    out["changes"] = entry == live.end() ? std::uint64_t{0} : entry->second.changes;
    out["place"] = place_of(x, chat);
    out["location"] = Value{
        {"runtime", chat.runtime}, {"project", chat.remote_project}, {"session", chat.session}};
  });
  return out;
}

// True only when the chat has a live entry and its count differs. A count of 3 is kept as 3; -1,
// "3" or a missing count is taken as 0.
bool keep_changes(const Context& x, const HeldChat& chat, const Value& changes) {
  const Value count_value = changes.is_object() ? changes.value("count", Value()) : Value();
  const std::uint64_t count = whole(count_value) ? count_value.get<std::uint64_t>() : 0;
  bool changed = false;
  x.held().with_live([&](auto& live) {
    if (auto it = live.find(chat.session); it != live.end()) {
      changed = it->second.changes != count;
      it->second.changes = count;
    }
  });
  // Sent after the lock is released, and on every call, even when the count stayed the same or the
  // chat has no live entry.
  x.feed->send(Value{{"kind", "place_changes"},
                     {"session", chat.session},
                     {"place", chat.place},
                     {"count", count}});
  return changed;
}

void emit_held_summary(const Context& x, const HeldChat& chat) {
  const auto shown = x.held().shown();
  // A summary of a chat that is not shown is dropped, as the page would otherwise show it in place
  // of the shown one.
  if (!shown || *shown != chat.session) return;
  x.feed->send(events::event_of(events::SummaryChanged{.summary = held_summary(x, chat)}));
}

HelloParts held_hello(const Context& x, const HeldChat& chat) {
  const FeedPosition position = x.feed->position(chat.session);
  Value logged = Value::array();
  for (const auto& event : position.log)
    if (event) logged.push_back(*event);
  HelloParts parts;
  x.held().with_live([&](auto& live) {
    const auto entry = live.find(chat.session);
    // Without a live entry the feed's log is all there is and `running` stays unset. The return
    // leaves only the callback, so the summary is still filled in below.
    if (entry == live.end()) {
      parts.live = std::move(logged);
      return;
    }
    parts.running = entry->second.running;
    // The feed's log is preferred; the events kept from the last read serve only when it is empty.
    // The two are never mixed.
    if (!logged.empty()) {
      parts.live = std::move(logged);
    } else {
      parts.live = Value::array();
      for (const auto& e : entry->second.events) parts.live.push_back(e);
    }
  });
  // Called after the callback has ended, because `held_summary` enters the live table itself.
  parts.summary = held_summary(x, chat);
  return parts;
}

Value held_rows(const Context& x, std::optional<std::string_view> project) {
  const auto shown = x.held().shown();
  // Names are gathered once, before the lock is taken. If the list of projects fails, the rows are
  // still made, with an empty `project_name`.
  std::map<std::string, std::string, std::less<>> names;
  if (auto projects = x.engine->store()->projects().list())
    for (const auto& p : *projects) names[p.id.str()] = p.name;
  Value rows = Value::array();
  x.held().with_live([&](auto& live) {
    for (const HeldChat& chat : vok_interact::held::list(*x.engine, project)) {
      const auto name = names.find(chat.project);
      const auto entry = live.find(chat.session);
      // Stays null unless the last read summary has a session with a list of participants.
      Value participants;
      if (entry != live.end()) {
        const Value& summary = entry->second.summary;
        if (summary.is_object() && summary.contains("session") && summary["session"].is_object())
          if (auto p = summary["session"].find("participants");
              p != summary["session"].end() && p->is_array())
            participants = *p;
      }
      Value row{{"id", chat.session},
                {"short", short_of(chat.session)},
                {"title", chat.title},
                {"project", chat.project},
                {"project_name", name == names.end() ? std::string() : name->second},
                {"created_at", time_text(chat.created_at)},
                {"updated_at", time_text(chat.updated_at)},
                {"turns", chat.turns},
                {"tokens", 0},
                {"current", shown && *shown == chat.session},
                {"place", place_of(x, chat)},
                {"participants", std::move(participants)}};
      // Set only while an input runs; an idle chat's row has no `working` member rather than a
      // false one.
      if (entry != live.end() && entry->second.running) row["working"] = true;
      rows.push_back(std::move(row));
    }
  });
  return rows;
}

Value held_working(const Context& x) {
  // Sessions and inputs are copied out under the lock, so the rows are built after it is released.
  // A session for which no row can be made is left out.
  std::vector<std::pair<std::string, std::string>> running;
  x.held().with_live([&](auto& live) {
    for (const auto& [session, entry] : live)
      if (entry.running) running.emplace_back(session, *entry.running);
  });
  Value out = Value::array();
  for (const auto& [session, input] : running)
    if (auto row = x.views().held_working_row(session, input)) out.push_back(std::move(*row));
  return out;
}

// Local conversations come first, then the held ones.
Value working_all(const Context& x) {
  Value out = x.views().working(x.conversations.all());
  for (auto& row : held_working(x)) out.push_back(std::move(row));
  return out;
}

void emit_working_all(const Context& x) {
  x.feed->send(events::event_of(events::WorkingChanged{.working = working_all(x)}));
}

}  // namespace vok_host::held
