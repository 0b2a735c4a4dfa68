// What the agent methods and the agent operation kinds share, so a listing or a folder change
// is one code path whichever way it is asked (agents.cpp).
#pragma once

#include <span>
#include <string_view>

#include "vok_core/json/value_decl.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"
#include "vok_host/state.hpp"

namespace vok_orchestrate {
class Orchestrator;
}  // namespace vok_orchestrate

namespace vok_host {

struct Context;

// The agents of every project of this runtime, latest change first; each row carries its
// folder when `with_folders` (a path of this computer: the owner's only).
Result<vok_core::json::Value> all_agents(const Context& x, bool with_folders);

// Applies `change` to the folder agent `agent` of `orchestrator`'s project works in, and
// answers {"folder", "own_folder"}: the record `agent_folder_members` gives the shape of.
Result<vok_core::json::Value> agent_folder_on(const Context& x,
                                              vok_orchestrate::Orchestrator& orchestrator,
                                              std::string_view agent, const FolderChange& change);
std::span<const rows::ShapeMember> agent_folder_members();

}  // namespace vok_host
