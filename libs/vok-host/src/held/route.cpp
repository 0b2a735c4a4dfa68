// The held-chat route (route.hpp). A method takes the step its row declares (`rows::Relay`):
// a row that always runs here is declined, one that turns the window to a local chat or project
// leaves the shown chat first, what belongs to another computer or to a held chat is carried
// there, and a row that declares nothing or refuses, as a method without a row, is refused
// while a held chat is shown. No method name is compared here: a method added to the rows
// behaves for a held chat as its row says.
//
// Parameters are read loosely, as the page sends them: a text is the string under its key
// (else empty), a flag the boolean (else its default), a number only a non-negative integer
// (else left out or its default). What is sent is a new object with exactly the members
// listed for the method.
#include "route.hpp"

#include <fmt/format.h>

#include "../approvals.hpp"
#include "../computer_use.hpp"
#include "../context.hpp"
#include "../copy/bring.hpp"
#include "../models.hpp"
#include "../picture.hpp"
#include "../resource/call.hpp"
#include "../resource/family.hpp"
#include "../window_views.hpp"
#include "desk.hpp"
#include "held.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/resource_operation.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_host::held {

namespace {

using Routed = std::optional<Result<Value>>;
namespace links = vok_interact::links;

std::string text_param(const Value& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_param(const Value& params, std::string_view key, bool fallback) {
  if (!params.is_object()) return fallback;
  const auto it = params.find(key);
  return it != params.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<std::uint64_t> number_param(const Value& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !whole(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

Value member_or_null(const Value& params, std::string_view key) {
  if (!params.is_object()) return Value();
  const auto it = params.find(key);
  return it == params.end() ? Value() : *it;
}

Routed routed(Result<Value> result) {
  return Routed(std::move(result));
}

Routed refused(std::string text) {
  return routed(fail(std::move(text)));
}

// The caller's params with "session" set to the chat's.
Value with_session(const Value& params, const HeldChat& chat) {
  Value out = params.is_object() ? params : Value::object();
  out["session"] = chat.session;
  return out;
}

Routed send_message(const Context& x, const HeldChat& chat, const Value& params) {
  const std::string text = text_param(params, "text");
  if (vok_core::text::trim_white_space(text).empty()) return refused("nothing to send");
  // As for a chat here, only this computer's window may switch asking off.
  const bool ask = flag_param(params, "ask", true);
  if (!ask && !flag_param(params, "_own_page", false))
    return refused("asking can be switched off only in this computer's window");
  // A turn still running there (also one this side was stopped while following) is that
  // runtime's to answer: it refuses the message as a chat here refuses one while it works.
  ensure_relay(x, chat.place);
  return routed(on_place(
      x, chat, "chat_send",
      Value{{"session", chat.session}, {"text", text}, {"ask", ask}, {"model", chat.spec}}));
}

// The chat's new summary from its runtime kept in its live entry, when it has one.
void keep_summary(const Context& x, const HeldChat& chat, const Value& answer) {
  x.held().with_live([&](auto& live) {
    if (auto it = live.find(chat.session); it != live.end())
      it->second.summary = held_summary_kept(answer);
  });
}

Routed change_model(const Context& x, const HeldChat& chat, const Value& params) {
  const std::string spec = text_param(params, "spec");
  auto answer = on_place(x, chat, "chat_model", Value{{"session", chat.session}, {"spec", spec}});
  if (!answer) return routed(std::move(answer));
  HeldChat changed = chat;
  const Value model = member_or_null(*answer, "model");
  changed.model = model.is_string() ? model.get<std::string>() : std::string();
  changed.spec = spec;
  if (auto kept = vok_interact::held::keep(*x.engine, changed); !kept)
    return routed(std::unexpected(host_error(kept.error())));
  keep_summary(x, changed, *answer);
  Value summary = held_summary(x, changed);
  x.feed->send(events::event_of(events::SummaryChanged{.summary = summary}));
  return routed(std::move(summary));
}

Routed rename(const Context& x, const HeldChat& chat, const Value& params) {
  const std::string title = text_param(params, "title");
  auto answer =
      on_place(x, chat, "chat_rename", Value{{"session", chat.session}, {"title", title}});
  if (!answer) return routed(std::move(answer));
  HeldChat changed = chat;
  changed.title = title;
  if (auto kept = vok_interact::held::keep(*x.engine, changed); !kept)
    return routed(std::unexpected(host_error(kept.error())));
  keep_summary(x, changed, *answer);
  emit_held_summary(x, changed);
  return routed(held_summary(x, changed));
}

Value trace_params(const HeldChat& chat, const Value& params) {
  Value out{{"session", chat.session}};
  if (auto index = number_param(params, "index")) out["index"] = *index;
  return out;
}

// One call of a held chat's turn: {"call", "invocation", "entries"}.
Routed call_view(const Context& x, const HeldChat& chat, const Value& params) {
  const std::uint64_t n = number_param(params, "n").value_or(0);
  auto answer = on_place(x, chat, "chat_trace", trace_params(chat, params));
  if (!answer) return routed(std::move(answer));
  const std::string none = fmt::format("no call #{}", n);
  if (answer->is_null()) return refused(none);
  auto trace = vok_core::json::from_value<vok_turn::trace::Trace>(*answer);
  if (!trace) return refused(trace.error().message());
  const vok_turn::trace::CallView* call = trace->call(n);
  if (!call) return refused(none);
  Value entries = Value::array();
  if (const Value listed = member_or_null(*answer, "entries"); listed.is_array())
    for (const auto& entry : listed)
      if (entry.is_object() && entry.value("call", Value()) == Value(n)) entries.push_back(entry);
  auto view = vok_core::json::to_value(*call);
  if (!view) return refused(view.error().message());
  return routed(Value{{"call", std::move(*view)}, {"invocation", Value()}, {"entries", entries}});
}

Routed transcript(const Context& x, const HeldChat& chat, const Value& params) {
  Value sent{{"session", chat.session}, {"limit", number_param(params, "limit").value_or(30)}};
  if (auto before = number_param(params, "before")) sent["before"] = *before;
  auto answer = on_place(x, chat, "chat_read", std::move(sent));
  if (!answer) return routed(std::move(answer));
  return routed(member_or_null(*answer, "transcript"));
}

// The person's answer to a held chat's question; declined when the id is no such question.
Routed approve(const Context& x, const Value& params) {
  const Value id = member_or_null(params, "id");
  if (!id.is_string()) return std::nullopt;
  for (const Value& question : held_questions(x)) {
    if (question.value("id", Value()) != id) continue;
    const Value session = question.value("session", Value());
    const auto chat = session.is_string() ? held_chat(x, session.get<std::string>()) : std::nullopt;
    if (!chat) return std::nullopt;
    // The holding runtime takes this computer's answer as its owner's: what a paired device
    // here may not allow is refused before it travels.
    auto decision =
        vok_core::json::from_value<Approvals::Decision>(member_or_null(params, "decision"));
    if (!decision) return refused(decision.error().message());
    if (auto may = may_give(question.value("request", Value()), *decision,
                            flag_param(params, "_owner", false));
        !may)
      return routed(std::unexpected(may.error()));
    const Value remote = question.value("remote_id", Value());
    // The holding runtime's "chat_approve" names its question by "id"; "remote_id" travels
    // beside it for a runtime that reads that name.
    auto answer = on_place(x, *chat, "chat_approve",
                           Value{{"session", chat->session},
                                 {"remote_id", remote},
                                 {"decision", member_or_null(params, "decision")},
                                 {"id", remote}});
    if (!answer) return routed(std::move(answer));
    close_held_question(x, chat->session, id.get<std::string>());
    return routed(Value::object());
  }
  return std::nullopt;
}

Routed new_session(const Context& x, const Value& params, const vok_os::sync::CancelToken& cancel) {
  const std::string place = text_param(params, "place");
  if (place.empty() || place == "here") {
    leave_held(x, cancel);
    return std::nullopt;
  }
  auto project = x.picture().project();
  if (!project) return routed(std::unexpected(project.error()));
  auto made = held_make(x, place, text_param(params, "model"), *project,
                        flag_param(params, "big", false), cancel);
  if (!made) return routed(std::unexpected(made.error()));
  if (auto* asked = std::get_if<Asked>(&*made))
    return routed(answers::of(copying::kNewChatAsk, {.ask = asked->ask, .place = place}));
  auto& chat = std::get<Made>(*made);
  x.held().show(chat.chat.session);
  Value summary = held_summary(x, chat.chat);
  summary["copy"] = chat.copy;
  x.feed->send(events::event_of(events::SummaryChanged{.summary = summary}));
  emit_working_all(x);
  return routed(std::move(summary));
}

Routed command(const Context& x, const HeldChat& shown, const Value& params,
               const vok_os::sync::CancelToken& cancel) {
  const std::string line = text_param(params, "line");
  std::string_view rest = vok_core::text::trim_white_space(line);
  std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
  static constexpr std::string_view kHere[] = {"/?", "/help", "/chats", "/waiting", "/sessions"};
  static constexpr std::string_view kLeave[] = {"/new", "/resume", "/project"};
  if (std::ranges::find(kHere, word) != std::end(kHere)) return std::nullopt;
  if (std::ranges::find(kLeave, word) != std::end(kLeave)) {
    leave_held(x, cancel);
    return std::nullopt;
  }
  return refused(fmt::format("this chat runs on {}; that command works in chats on this computer",
                             shown.place));
}

// ---- what belongs to another computer ----

Routed resource(const Context& x, const Value& params) {
  auto ref =
      vok_core::json::from_value<vok_core::resource::ResourceRef>(member_or_null(params, "ref"));
  if (!ref) return refused(ref.error().message());
  if (ref->location.runtime == vok_interact::held::runtime_id(*x.engine)) return std::nullopt;
  auto ref_json = vok_core::json::to_value(*ref);
  if (!ref_json) return refused(ref_json.error().message());
  const Value operation = member_or_null(params, "operation");
  // A paired device here reaches on the other computer what it may reach here: a kind only the
  // owner may run is refused before anything travels, and the other computer is told the call
  // is a device's, so that its own checks for a device (the protected folders) hold there.
  const bool device = !flag_param(params, "_owner", false);
  if (device) {
    const auto op = vok_core::json::from_value<vok_core::resource::ResourceOperation>(operation);
    if (op && !resource::device_may_run(op->kind))
      return refused(std::string(resource::kDeviceMayNotRun));
  }
  const auto sent = [device](Value relayed) {
    if (device) relayed["device"] = true;
    return relayed;
  };
  if (ref->authority.scope == vok_core::resource::ResourceAuthority::Scope::Project) {
    const auto route = x.resources().routes().get(ref->authority.route);
    if (!route) return refused("that project Terminal route ended");
    if (route->runtime != ref->location.runtime || route->project != ref->location.project ||
        ref->kind != vok_core::resource::ResourceKind::Terminal || route->terminal != ref->id)
      return refused("the project Terminal route does not match that resource");
    if (!route->place) return refused("that project Terminal route is not remote");
    if (x.followed_links().state(*route->place) != links::State::Ok)
      return refused(fmt::format("{} is not answering", *route->place));
    const bool closing =
        operation.is_object() && operation.value("kind", Value()) == "terminal_close";
    auto answer =
        x.followed_links().chat(*route->place, "project_resource",
                                sent(Value{{"origin", vok_interact::held::runtime_id(*x.engine)},
                                           {"origin_project", route->source_project},
                                           {"ref", *ref_json},
                                           {"operation", operation}}));
    if (!answer) return routed(std::unexpected(host_error(answer.error())));
    if (closing) x.resources().end_terminal_routes(route->runtime, route->project, ref->id);
    return routed(std::move(*answer));
  }
  const auto chat = held_chat(x, ref->location.session);
  if (!chat) return refused("no linked chat owns that resource");
  if (ref->location.runtime != chat->runtime || ref->location.project != chat->remote_project)
    return refused("the resource location does not match its chat");
  return routed(on_place(
      x, *chat, "chat_resource",
      sent(Value{{"session", chat->session}, {"ref", *ref_json}, {"operation", operation}})));
}

Routed dictation(const Context& x, std::string_view method, const Value& params) {
  // Every dictation call names the computer that records it by a text, "" for this one.
  const Value place_value = member_or_null(params, "place");
  if (!place_value.is_string()) return refused("dictation needs its chosen computer");
  const std::string place = place_value.get<std::string>();
  if (const Value runtime = member_or_null(params, "runtime"); runtime.is_string()) {
    const std::optional<std::string> chosen = place.empty()
                                                  ? vok_interact::held::runtime_id(*x.engine)
                                                  : x.followed_links().runtime_id(place);
    if (!chosen || *chosen != runtime.get<std::string>())
      return refused("the recording's computer changed; try again");
  }
  if (place.empty()) return std::nullopt;
  Value sent = params;
  sent["place"] = "";
  auto answer = x.followed_links().chat(place, method, std::move(sent));
  if (!answer) return routed(std::unexpected(host_error(answer.error())));
  return routed(std::move(*answer));
}

Routed place_models(const Context& x, const Value& params) {
  const std::string place = text_param(params, "place");
  if (place.empty()) return refused("which computer?");
  auto answer = x.followed_links().chat(place, "chat_models", Value::object());
  if (!answer) return routed(std::unexpected(host_error(answer.error())));
  return routed(std::move(*answer));
}

Routed place_key(const Context& x, const Value& params) {
  const auto shown = shown_held(x);
  const std::string place = shown ? shown->place : text_param(params, "place");
  if (place.empty()) return refused("which computer?");
  const std::string provider = text_param(params, "provider");
  std::string key = text_param(params, "key");
  if (vok_core::text::trim_white_space(key).empty()) {
    const auto keys = models::api_keys();
    auto saved = keys ? keys->saved_key(provider) : std::nullopt;
    if (!saved) return refused(fmt::format("no {} key is saved here", provider));
    key = std::move(*saved);
  }
  auto answer =
      x.followed_links().chat(place, "chat_key", Value{{"provider", provider}, {"key", key}});
  if (!answer) return routed(std::unexpected(host_error(answer.error())));
  vok_interact::held::key_sent(*x.engine, place, provider,
                               vok_core::hash::sha256_hex(vok_core::text::trim_white_space(key)));
  return routed(std::move(*answer));
}

// ---- the copy of a held chat's project ----

// The count of the held chat's changes follows every read of them, so that its summary never
// offers files that were brought back already.
Routed place_changes(const Context& x, const Value& params) {
  const auto chat = held_for(x, params, "session");
  if (!chat) return std::nullopt;
  if (auto why = unreachable(x, *chat)) return refused(*why);
  auto read = copying::place_changes(x, *chat);
  if (read && keep_changes(x, *chat, *read)) emit_held_summary(x, *chat);
  return routed(std::move(read));
}

Routed place_bring(const Context& x, const Value& params, const vok_os::sync::CancelToken& cancel) {
  const auto chat = held_for(x, params, "session");
  if (!chat) return std::nullopt;
  if (auto why = unreachable(x, *chat)) return refused(*why);
  const auto choices = copying::choices_of(member_or_null(params, "choices"));
  auto brought = copying::place_bring(x, *chat, choices, flag_param(params, "big", false), cancel,
                                      [&](std::size_t waiting) {
                                        x.held().with_live([&](auto& live) {
                                          if (auto it = live.find(chat->session); it != live.end())
                                            it->second.changes = waiting;
                                        });
                                      });
  if (brought) emit_held_summary(x, *chat);
  return routed(std::move(brought));
}

// The refusal of `method` while `shown` is the window's held chat.
Routed refused_here(std::string_view method, const HeldChat& shown) {
  return refused(rows::not_routed(method, shown.place));
}

// The steps for the shown held chat; none when no held chat is shown.
Routed shown_step(const Context& x, rows::Relay step, std::string_view method, const Value& params,
                  const vok_os::sync::CancelToken& cancel) {
  using rows::Relay;
  const auto shown = shown_held(x);
  if (!shown) return std::nullopt;
  const std::string there = fmt::format("chat_{}", method);
  switch (step) {
    case Relay::send:
      return send_message(x, *shown, params);
    case Relay::model:
      return change_model(x, *shown, params);
    case Relay::summary:
      return routed(held_summary(x, *shown));
    case Relay::no_context:
      return routed(Value());
    case Relay::call:
      return call_view(x, *shown, params);
    case Relay::command:
      return command(x, *shown, params, cancel);
    case Relay::trace:
      return routed(on_place(x, *shown, "chat_trace", trace_params(*shown, params)));
    case Relay::context:
      return routed(on_place(x, *shown, "chat_context", Value{{"session", shown->session}}));
    case Relay::shown_plain:
      return routed(on_place(x, *shown, there, Value::object()));
    case Relay::shown_whole:
      return routed(on_place(x, *shown, there, with_session(params, *shown)));
    case Relay::setup:
      return routed(on_place(x, *shown, "chat_setup", with_session(params, *shown)));
    case Relay::model_account:
      return routed(on_place(x, *shown, there, params));
    case Relay::every_agent:
      if (flag_param(params, "all", false) && member_or_null(params, "all").is_boolean())
        return std::nullopt;
      return refused_here(method, *shown);
    case Relay::computer:
      if (!names_the_computer(text_param(params, "id"))) return std::nullopt;
      return refused("Computer belongs to the chat's runtime; this chat is running elsewhere");
    default:
      return refused_here(method, *shown);
  }
}

}  // namespace

std::optional<std::string> unreachable(const vok_interact::links::Links& links,
                                       const vok_interact::held::HeldChat& chat) {
  using vok_interact::links::State;
  const auto state = links.state(chat.place);
  if (!state) return fmt::format("{} is not set up here", chat.place);
  switch (*state) {
    case State::Ok:
      return std::nullopt;
    case State::Refused:
      return fmt::format("{} signed this computer out: set it up again", chat.place);
    case State::TooOld:
      return fmt::format("{} runs an older version that cannot hold chats", chat.place);
    case State::Starting:
    case State::Down:
      break;
  }
  return fmt::format("{} is not answering", chat.place);
}

std::optional<Result<Value>> route(const Context& x, const rows::Row* row, std::string_view method,
                                   const Value& params, const vok_os::sync::CancelToken& cancel) {
  using rows::Relay;
  // A method without a row, and a row that declares nothing, is refused while a held chat is
  // shown: nothing meant for that chat runs here.
  const Relay step = row ? row->relay : Relay::unset;
  switch (step) {
    case Relay::local:
      return std::nullopt;
    case Relay::leave_first:
      leave_held(x, cancel);
      return std::nullopt;
    // What another computer holds, whatever the window shows.
    case Relay::resource:
      return resource(x, params);
    case Relay::dictation:
      return dictation(x, method, params);
    case Relay::place_models:
      return place_models(x, params);
    case Relay::place_key:
      return place_key(x, params);
    case Relay::place_changes:
      return place_changes(x, params);
    case Relay::place_bring:
      return place_bring(x, params, cancel);
    case Relay::open_session:
      if (const auto chat = held_chat(x, text_param(params, "id")))
        return routed(held_open(x, *chat, cancel));
      leave_held(x, cancel);
      return std::nullopt;
    case Relay::new_session:
      return new_session(x, params, cancel);
    case Relay::approve:  // none for this computer's own approval, answered here
      return approve(x, params);
    // The chat methods named by session (or id), a held chat's whether or not it is shown.
    case Relay::chat_named: {
      const auto chat = held_for(x, params, "session");
      if (!chat) return std::nullopt;
      return routed(
          on_place(x, *chat, fmt::format("chat_{}", method),
                   Value{{"session", chat->session}, {"text", text_param(params, "text")}}));
    }
    case Relay::rename: {
      const auto chat = held_for(x, params, "id");
      return chat ? rename(x, *chat, params) : std::nullopt;
    }
    case Relay::transcript: {
      const auto chat = held_for(x, params, "session");
      return chat ? transcript(x, *chat, params) : std::nullopt;
    }
    case Relay::unset:
    case Relay::refused: {
      const auto shown = shown_held(x);
      return shown ? refused_here(method, *shown) : std::nullopt;
    }
    case Relay::send:
    case Relay::model:
    case Relay::summary:
    case Relay::no_context:
    case Relay::call:
    case Relay::command:
    case Relay::trace:
    case Relay::context:
    case Relay::shown_plain:
    case Relay::shown_whole:
    case Relay::setup:
    case Relay::model_account:
    case Relay::every_agent:
    case Relay::computer:
      return shown_step(x, step, method, params, cancel);
  }
  return std::nullopt;
}

}  // namespace vok_host::held
