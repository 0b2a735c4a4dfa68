// The design host calls: the 32 "reduzuv.design_*" methods of the Design Studio view, each a
// project handler of the user-interface host, reached by the resource operation "extension"
// on the call's project (the owner's: a paired device is refused). Each call checks that the
// design tool is available, reads its params in a fixed order (the first failure gives its
// text), opens the project's design record source afresh and works through the transaction
// engine; a person's change of a point design is driven to its receipt by the publication
// service (publication.hpp). Calls that change a design send "reduzuv:design_changed"
// {project, document_id, revision}; enabling sends "reduzuv:design" {project, enabled,
// unavailable} and a discard "reduzuv:design" {project, proposal_id}.
//
// Threads: a handler runs on its caller's thread and keeps nothing between calls; writers of
// one project are kept apart by the project lock ("Project is busy").
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "vok_design_host/state/tool_state.hpp"
#include "vok_host/handlers.hpp"

namespace vok_design_host {

// Every call's name, in registration order.
std::span<const std::string_view> names();

// The 32 calls, each holding `state`.
vok_host::Handlers handlers(std::shared_ptr<const ToolState> state);

// What each call answers, for the page's wire types.
std::span<const vok_host::HandlerDeclaration> declared();

}  // namespace vok_design_host
