// vok_interact::capabilities: what the agents can do for the person, as the page's
// capability list and the /connect report show it: the built-in capabilities whose tool a
// turn is offered (web, files, browser, computer, code) and one entry per MCP plug-in the
// person added. The list is built afresh on every call; nothing here keeps state.
//
// Listed's JSON members, in this order: "id", "label", "says", "state" ("ready", "connect",
// "off" or "unavailable"), "why" (only when unavailable), "provider" and "account" (only
// when there are), "added", "switch" (only when true).
//
// This program has no connections service and no computer service yet: no capability needs
// an account, and none can be switched on and off here (`switchable` is false for every name,
// and `turn` refuses with "`{name}` is not one this app turns on and off").
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_interact/error.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_interact::capabilities {

// What the list reads of the agent facade, copied once by `of`: the engine (its offered tools
// and its plug-in registry) and the facade's per-agent tool services.
struct Parts {
  std::shared_ptr<const vok_runtime::engine::Engine> engine;
  vok_sdk::PerAgentList per_agent;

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
// Whether `name` can be turned on and off here.
bool switchable(std::string_view name);
// Turns `name` on or off.
Status turn(std::string_view name, bool on);

}  // namespace vok_interact::capabilities
