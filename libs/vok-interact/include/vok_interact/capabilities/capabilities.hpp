// vok_interact::capabilities: what the agents can do for the person, as the page's
// capability list and the /connect report show it: the catalog's capabilities (those that
// need no account when a turn is offered their tool; with the connections, the mail and
// calendar accounts with their states) and one entry per MCP plug-in the person added. The
// list is built afresh on every call; nothing here keeps state.
//
// `connect` and `disconnect` are what the page's connect and disconnect do (and /connect
// with a name): the sign-in is the connections' one, started here, its address handed back,
// and its end (the browser coming back within 300 seconds) left to the facade's background
// sign-ins, which write one log line: "{label} connected as {name}" or "{label} not
// connected: {error}".
//
// Listed's JSON members, in this order: "id", "label", "says", "state" ("ready", "connect",
// "off" or "unavailable"), "why" (only when unavailable), "provider" and "account" (only
// when there are), "added", "switch" (only when true).
//
// This program has no computer service yet: no capability can be switched on and off here
// (`switchable` is false for every name, and `turn` refuses with "`{name}` is not one this app
// turns on and off").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_interact/error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_connect::connections {
class Connections;
class SignIns;
struct Account;
}  // namespace vok_connect::connections

namespace vok_interact::capabilities {

// What the list reads of the agent facade, copied once by `of`: the engine (its offered tools
// and its plug-in registry), the facade's per-agent tool services, and its connections and
// background sign-ins (none when the application connects no accounts).
struct Parts {
  std::shared_ptr<const vok_runtime::engine::Engine> engine;
  vok_sdk::PerAgentList per_agent;
  std::shared_ptr<vok_connect::connections::Connections> connections{};
  std::shared_ptr<vok_connect::connections::SignIns> sign_ins{};

  static Parts of(const vok_sdk::Vok& vok);
};

struct Listed {
  std::string id;
  std::string label;
  std::string says;
  std::string state;  // "ready", "connect", "off", "unavailable"
  std::optional<std::string> why;
  std::optional<std::string> provider;
  std::optional<std::string> account;
  bool added = false;
  bool switchable = false;  // the JSON member "switch"
  friend bool operator==(const Listed&, const Listed&) = default;
};
VOK_JSON_CODEC(Listed);

// The capabilities a turn of `project` (none: of no project) would be offered, then the
// plug-ins: ready while running, else unavailable with their error ("stopped" without one).
std::vector<Listed> list_parts_for(const Parts& parts, const std::optional<std::string>& project);
// The report of /connect: a mark, the label and what it does per entry.
vok_turn::report::Report report(std::span<const Listed> list);
// Starts the sign-in that connects the capability `id` and answers its address for the
// person's browser; the sign-in finishes in the background. Refused: "this app connects no
// accounts", "{label} needs no account", "{label} is already connected", and the start's
// failures ("unknown capability `{id}`", "this build of VOK has no sign-in for {provider}").
Result<std::string> connect(const Parts& parts, std::string_view id);
// Revokes and forgets the account `target` names (an account id, a provider id or a
// capability). "this app connects no accounts", "`{target}` is not connected", the secret
// store's and the save's failures.
Result<vok_connect::connections::Account> disconnect(const Parts& parts, std::string_view target,
                                                     const vok_os::sync::CancelToken& cancel);

// Opens an address in the person's browser (the desktop's opener); true when it could.
using BrowserOpener = std::function<bool(std::string_view url)>;
bool open_in_browser(std::string_view url);

// Whether `name` can be turned on and off here.
bool switchable(std::string_view name);
// Turns `name` on or off.
Status turn(std::string_view name, bool on);

}  // namespace vok_interact::capabilities
