// Moving an agent of a project to another computer (a place) and back, internal to the
// component. The agent on the place is made there from the agent's spec through the
// chat this computer holds there ("chat_resource" operations on the held chat's project); the
// agent here is ended, and the placement record (records.hpp) ties the two together. Bringing
// it back makes it here again from its spec (the ended record of that name gives way)
// and ends it on the place. Nothing is undone when a step fails: repeating the move heals it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/project.hpp"
#include "vok_host/error.hpp"
#include "vok_host/state.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host {

struct Context;

namespace placed {

// One resource operation of kind `kind` on the held chat's project there.
Result<vok_core::json::Value> place_op(const Context& x, const vok_interact::held::HeldChat& chat,
                                       std::string_view kind, vok_core::json::Value input);
// The place's agent records of the held chat's project.
Result<std::vector<vok_orchestrate::record::AgentRecord>> place_agents(
    const Context& x, const vok_interact::held::HeldChat& chat);

// The agent's folder there after `change` (none reads it): (folder, own_folder).
Result<std::pair<std::string, bool>> place_folder(const Context& x,
                                                  const vok_interact::held::HeldChat& chat,
                                                  std::string_view agent,
                                                  const FolderChange& change);
// Ends the agent on its place and forgets its placement: true; false when it is not placed.
Result<bool> placed_end(const Context& x, std::string_view project, std::string_view agent);
// {"folder", "own_folder"} of a placed agent after `change`, kept in its placement; none when
// it is not placed.
Result<std::optional<vok_core::json::Value>> placed_folder(const Context& x,
                                                           std::string_view project,
                                                           std::string_view agent,
                                                           const FolderChange& change);
// The rows of the placed agents, each refreshed from its place first (3 seconds at most for
// each question, all places at once); a placement gone or moved meanwhile is left out.
std::vector<vok_core::json::Value> placed_rows(const Context& x, bool with_folders);

// "agent_move": {"agent", "place" (null here), "session" (null here)}.
Result<vok_core::json::Value> agent_move(const Context& x, std::string_view project,
                                         std::string_view agent, std::optional<std::string> place,
                                         const vok_os::sync::CancelToken& cancel);

}  // namespace placed

}  // namespace vok_host
