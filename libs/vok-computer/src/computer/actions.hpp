// The computer tool's action table: one row per action, read by the catalog the model and the
// approval layer see (computer_actions), by the admission of a call and by its dispatch
// (Computer::run), so that an action is offered, admitted and run alike or not at all.
#pragma once

#include <string_view>

#include "vok_computer/computer.hpp"
#include "vok_core/action.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_computer {

// Where an action's app comes from.
enum class AppFrom {
  none,        // it works on no app, and passes no run gate (computer.apps)
  remembered,  // the app remembered in front when Compact chat opened
  input,       // the call's `app`
};

// What the standing message hazard (a draft left in an app, a send not proved) does to a call.
enum class HazardCheck {
  none,     // nothing: the action only reads
  read,     // the record is read (a failure to read it refuses), the action runs whatever it
            // holds: the message road decides for itself
  refuses,  // refused while a hazard stands
};

struct Computer::Action {
  std::string_view name;
  const char* summary;
  vok_core::RiskTier risk;
  vok_core::Reuse reuse;
  // The input record's schema.
  vok_core::json::Value (*input)();
  AppFrom app;
  HazardCheck hazard;
  // Whether a success leaves the activity idle (the message road sets its own phase).
  bool ends_idle;
  // The call's operation; `cancel` is the call's, which every native step waits under.
  vok_tools::Result<vok_tools::ActionOutput> (*handler)(Computer& tool, std::string_view action,
                                                        const std::string& app,
                                                        const vok_core::json::Value& input,
                                                        const vok_os::sync::CancelToken& cancel);
};

}  // namespace vok_computer
