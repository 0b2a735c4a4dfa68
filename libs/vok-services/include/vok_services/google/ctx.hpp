// What the calendar and mail tools share: the connected account a tool acts in and the
// authorised request loop. `send` asks the connections for the account's access token, sends
// the request with it as a bearer token, and on a first 401 forgets the cached token and
// tries once more (the next token is a refresh); a 401 the second time is an answer like any
// other. A status outside 200 to 299 fails with "{status}: {message}" (the reply's
// `error.message`, else "no reason given"); a body that is empty or not JSON reads as null.
// Every failure is AdapterError::Tool with that text, the connection's or the transport's.
//
// Thread safety: a Ctx holds no per-call state; several sends may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_connect/connections/connections.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/error.hpp"

namespace vok_services::google {

enum class Method : std::uint8_t { get, post };

using Query = std::vector<std::pair<std::string, std::string>>;

struct Ctx {
  std::string service;  // "google.calendar" or "google.mail"
  std::string account;  // the connected account's id
  vok_connect::connections::Connections connections;

  // The base address of the service: the connections' override, else `fallback`.
  std::string base(std::string_view fallback) const;

  // The reply body of an authorised request (`body` null: none is sent).
  vok_tools::Result<vok_core::json::Value> send(Method method, const std::string& address,
                                                const Query& query,
                                                const vok_core::json::Value& body,
                                                const vok_os::sync::CancelToken& cancel) const;
};

}  // namespace vok_services::google
