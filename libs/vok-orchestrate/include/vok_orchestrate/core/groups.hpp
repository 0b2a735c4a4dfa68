// The group operations of one project's core: looking a group up by name, writing a group
// record, changing an agent's group list, whether a group's rules reach the agents of a
// project, and `set_group`, the request that makes or extends a group (behind the groups
// tool).
//
// One writer: every group record goes through `put_group`, which writes only when the stored
// record is still the one the writer read (a revision check inside one store transaction).
// `set_group` holds the core's creation lock from its look-up to its last write.
//
// A group is changed only from a project that holds every one of its members, and the rules
// of a stored group reach an agent only when every member belongs to the agent's project: an
// agent of one project can never set the rules that agents of another project follow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/group/records.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::group {

// An agent a request names: an existing one joins, a new one is created with the role.
struct Candidate {
  std::string name;  // a valid agent name, lower case
  std::string role{};
  std::string personality{};
  core::ExecutionSelection selection{};
};

struct Request {
  std::string name;  // trimmed
  std::vector<Candidate> members;
  std::optional<std::vector<std::string>> rules{};  // none: the current rules stay

  // The first limit the request breaks, as a short lower-case text; none when it keeps them
  // all (name 1 to 80 characters; 1 to 8 members with distinct valid names; roles and
  // personalities bounded; at most 20 rules of 1 to 300 characters).
  std::optional<std::string> check() const;
};

// The first group (oldest update first) whose name equals `name` ignoring ASCII case and that
// has a member of the core's project; records that do not read are skipped.
Result<std::optional<Group>> group_named(const core::Inner& core, std::string_view name);

// Writes `group` when the stored record of its id is still `was` (none: there must be none),
// and announces "group" with the id. A record changed meanwhile is refused ("the group `{}`
// changed meanwhile; ask again") and nothing is written.
Status put_group(core::Inner& core, const Group& group, const std::optional<Group>& was);

// Applies `change` to the live agent's group list, saves the agent and announces it.
Status edit_groups(core::Inner& core, std::string_view agent,
                   const std::function<void(std::vector<std::string>&)>& change);

// The request `request` of agent `caller` from its live task `task`: finds or makes the
// group, creates the new agents (ending them again when a later one fails), joins the others,
// stores the rules when they changed and the record when its members changed.
Result<Outcome> set_group(
    core::Inner& core, std::string_view caller, std::string_view task, const Request& request,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

}  // namespace vok_orchestrate::group
