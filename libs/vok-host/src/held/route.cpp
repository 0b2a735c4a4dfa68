// The held-chat route (route.hpp): the copy methods of a held chat, each for the chat named
// by the call's "session", refused with the reason its place cannot be used when it cannot.
#include "route.hpp"

#include <fmt/format.h>

#include "../conversations.hpp"
#include "../copy/bring.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/links/links.hpp"

namespace vok_host::held {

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

std::optional<Result<Value>> route(const Context& x, std::string_view method, const Value& params,
                                   const vok_os::sync::CancelToken& cancel) {
  if (method != "place_changes" && method != "place_bring") return std::nullopt;
  // By session: the held chat whose record has that session id. No held chat is shown in
  // this window yet, so a call without one is declined.
  const std::string session =
      params.is_object() && params.contains("session") && params["session"].is_string()
          ? params["session"].get<std::string>()
          : std::string();
  if (session.empty()) return std::nullopt;
  const auto chat = vok_interact::held::get(*x.engine, session);
  if (!chat) return std::nullopt;
  if (auto why = unreachable(x.followed_links(), *chat))
    return std::optional<Result<Value>>(fail(*why));
  if (method == "place_changes") return copying::place_changes(x, *chat);
  const auto choices = copying::choices_of(params.value("choices", Value()));
  const auto big = params.find("big");
  return copying::place_bring(x, *chat, choices,
                              big != params.end() && big->is_boolean() && big->get<bool>(), cancel);
}

}  // namespace vok_host::held
