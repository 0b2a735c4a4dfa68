// The person's controls among the built-in commands: the grants (grants.cpp), the project
// memory (memory.cpp), the inspection views of the session (inspect.cpp: context, tools,
// status, config), the trace of the last turn (trace_command.cpp) and the catalog fields of
// /model (model_catalog.cpp). Each run function has the table's signature (builtins.cpp);
// the report builders are pure, for the commands and their tests.
#pragma once

#include <string>
#include <vector>

#include "vok_core/invocation.hpp"
#include "vok_core/memory.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/error.hpp"
#include "vok_model/catalog/backend.hpp"
#include "vok_turn/report/report.hpp"
#include "vok_turn/trace/call_view.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_interact::builtins {

namespace views {

// /grants [remove <name>]: the session and lasting grants; removes one lasting grant.
Result<command::Reply> grants(interaction::Interaction& ix, std::string args);
// /context [next message], /tools, /status, /config.
Result<command::Reply> context(interaction::Interaction& ix, std::string args);
Result<command::Reply> tools(interaction::Interaction& ix, std::string args);
Result<command::Reply> status(interaction::Interaction& ix, std::string args);
Result<command::Reply> config(interaction::Interaction& ix, std::string args);
// /trace [n]: the last turn, or one of its calls.
Result<command::Reply> trace(interaction::Interaction& ix, std::string args);

// The whole turn: its timeline, its error and its totals.
vok_turn::report::Report trace_report(const vok_turn::trace::Trace& trace);
// One call, with its stored invocation when there is one.
vok_turn::report::Report call_report(const vok_turn::trace::CallView& call,
                                     const vok_core::Invocation* invocation);

}  // namespace views

namespace memory {

// /memory: list, show, review, remember, replace.
Result<command::Reply> run(interaction::Interaction& ix, std::string args);
// The detail view of one memory, with the actions its state allows.
vok_turn::report::Report show(const vok_core::memory::ProjectMemory& memory);

}  // namespace memory

namespace model_catalog {

// The value /model shows for a back end of the catalog.
std::string backend_value(const vok_model::catalog::Backend& backend);
// One field per back end, labelled with its label, in catalog order.
void add_fields(vok_turn::report::Report& report,
                const std::vector<vok_model::catalog::Backend>& backends);

}  // namespace model_catalog

}  // namespace vok_interact::builtins
