// Placement records, internal to the component: what this computer remembers of an agent of
// one of its projects that runs on another computer (a place) and is reached through a chat
// held there. One store record per placed agent, kind "placed_agent", id "{project}:{name}",
// scope the project; its JSON: "project", "place", "session", "record" (the agent's record as
// last seen there), "folder" (its folder there, null until the place told it), "own_folder".
//
// Every change of a placement (keep, remember, delete) runs under one process-wide lock for
// its whole read-compare-write, so a refresh that began before the agent moved can never write
// its stale placement afterwards. Reads take no lock and answer none for any failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_host/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_host::placed {

inline constexpr std::string_view kPlacedKind = "placed_agent";

struct Placed {
  std::string project;
  std::string place;
  std::string session;
  vok_orchestrate::record::AgentRecord record;
  std::optional<std::string> folder;
  bool own_folder = false;

  friend bool operator==(const Placed&, const Placed&) = default;
};
VOK_JSON_CODEC(Placed);

// A folder the place reported: its path and whether it is the agent's own.
struct PlacedFolder {
  std::string path;
  bool own = false;
};

// "{project}:{name}".
std::string placed_id(std::string_view project, std::string_view agent);

std::optional<Placed> placed_read(const vok_store::Store& store, std::string_view project,
                                  std::string_view agent);
// Every readable placement, oldest write first; none for a store failure.
std::vector<Placed> placed_all(const vok_store::Store& store);
// Writes the placement whole, under the lock.
Status placed_keep(const vok_store::Store& store, const Placed& placed);
// Deletes it under the lock; deleting what is not stored succeeds.
Status placed_delete(const vok_store::Store& store, std::string_view project,
                     std::string_view agent);
// The stored placement of `expected`'s agent with `record` and `folder` put in (what is not
// given keeps its stored value), written only while it still names `expected`'s place and
// session; none when nothing was written.
Result<std::optional<Placed>> remember_in(
    const vok_store::Store& store, const Placed& expected,
    std::optional<vok_orchestrate::record::AgentRecord> record, std::optional<PlacedFolder> folder);

// A place that does not know how to change an agent's folder ("unknown variant" in the
// failure's own message) is asked to be updated: "Update VOK on {place} to change its folders".
HostError folder_error(std::string_view place, const HostError& error);

// Whether a place's offers (its "chat_worker_offers" answer for an "agent:" model, its
// "chat_models" answer otherwise) hold the model `spec`; offers that are no list answer true.
bool spec_offered(std::string_view spec, const vok_core::json::Value& offers);

}  // namespace vok_host::placed
