// Two read-only views of a project for the person's interface, read from the store on each
// call (one listing each; nothing is kept or written):
//
//   contacts::agent_contacts        every agent of the project (terminated ones too), reduced
//                                   to what a person recognises it by, sorted by name (bytes)
//   participants::chat_participants for each chat asked about, the agents that worked on the
//                                   tasks reporting to it, directly or through the tasks
//                                   those delegated
//
// JSON of an `AgentContact`, keys in this order: name, title and description (only when not
// empty), role (always), state (the state's word), created_ms, updated_ms. Contacts are only
// written.
//
// An `Assignment` is read from a stored task record ("orch_task"): id, project and owner are
// required, parent and report_to may be missing or null, every other key is skipped; the
// array form holds the five values in that order, the last two optional.
//
// One unreadable or broken record fails the whole view: a listing that leaves out what it
// cannot read would show a person a team or a chat that is not the one stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/agent_state.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate {

namespace contacts {

struct AgentContact {
  std::string name;
  std::string title{};
  std::string description{};
  std::string role{};
  record::AgentState state = record::AgentState::Idle;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  friend bool operator==(const AgentContact&, const AgentContact&) = default;
};
VOK_JSON_CODEC(AgentContact);

// The contacts of every agent record of `project`, by name. Fails with Store (the listing),
// Json (a record that does not read as an agent) or NotAllowed "agent belongs to another
// project".
Result<std::vector<AgentContact>> agent_contacts(const vok_store::Store& store,
                                                 std::string_view project);

}  // namespace contacts

namespace participants {

struct Assignment {
  std::string id;
  std::string project;
  std::string owner;
  std::optional<std::string> parent{};
  std::optional<std::string> report_to{};

  friend bool operator==(const Assignment&, const Assignment&) = default;
};
VOK_JSON_CODEC(Assignment);

// Chat id -> the names of its participants (ascending by bytes, each once); a chat asked
// about with none has no entry.
using Participants = std::map<std::string, std::vector<std::string>>;

// The participants of the chats `chats` of `project`. Every task record of the project is
// read and checked first, whichever chat it reports to. Fails with Store, Json (a record that
// does not read as an assignment), NotAllowed "invalid participant assignment" (another
// project, an empty id or owner) or NotAllowed "duplicate participant assignment".
Result<Participants> chat_participants(const vok_store::Store& store, std::string_view project,
                                       const std::set<std::string>& chats);

}  // namespace participants

}  // namespace vok_orchestrate
