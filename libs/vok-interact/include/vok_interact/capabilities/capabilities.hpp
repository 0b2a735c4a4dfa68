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
// One capability is switched on and off by the person rather than connected: the computer,
// when the facade's computer service keeps the person's switch in its file (a service without
// one counts as no computer service). Its entry carries "switch", shows "off" while it is off,
// and offers "/disconnect computer" while it is on; `turn` switches it. Every other name is
// refused with "`{name}` is not one this app turns on and off".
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

namespace vok_computer {
class ComputerService;
}  // namespace vok_computer

namespace vok_interact::capabilities {

using ComputerHandle = std::shared_ptr<vok_computer::ComputerService>;

// What the list reads of the agent facade, copied once by `of`: the engine (its offered tools
// and its plug-in registry), the facade's per-agent tool services, its connections and
// background sign-ins (none when the application connects no accounts), and its computer
// service (none without one, or when it keeps no switch file).
struct Parts {
  std::shared_ptr<const vok_runtime::engine::Engine> engine;
  vok_sdk::PerAgentList per_agent;
  std::shared_ptr<vok_connect::connections::Connections> connections{};
  std::shared_ptr<vok_connect::connections::SignIns> sign_ins{};
  ComputerHandle computer{};

  static Parts of(const vok_sdk::Vok& vok);
};

// The facade's computer service when it keeps the person's switch, else none.
ComputerHandle switched_computer(const vok_sdk::Vok& vok);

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

// Whether `name` can be turned on and off here: with a computer service, "computer" (white
// space around it trimmed, ASCII case ignored); nothing else.
bool switchable(const ComputerHandle& computer, std::string_view name);
// Turns `name` on or off: "`{name}` is not one this app turns on and off" for a name that is
// not switchable, "the Computer could not be turned {on|off}: {error}" when the switch cannot
// be kept. Turned on, the computer asks the system for its permission (whatever comes of it).
Status turn(const ComputerHandle& computer, std::string_view name, bool on);

}  // namespace vok_interact::capabilities
