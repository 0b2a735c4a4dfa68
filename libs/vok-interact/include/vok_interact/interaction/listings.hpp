// The read-only listings of a window: projects, the conversations of a project with who takes
// part in them, the history of past chats matching words, and transcript pages. They keep no
// state and read the store through the engine; a listing is not a consistent snapshot (a chat
// changed between two reads may show its old or its new state).
//
// Look-ups that only inform (`load_trace`) turn a failure into nothing; listings return the
// store's or the session layer's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_interact/error.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/inspect/listings.hpp"
#include "vok_turn/inspect/transcript.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine
namespace vok_runtime::session {
class Session;
}  // namespace vok_runtime::session
namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_interact::interaction {

using vok_runtime::engine::Engine;

// The stored trace of a turn read as a record; nothing when missing, unreadable or failing.
std::optional<vok_turn::trace::TurnRecord> load_trace(const Engine& engine,
                                                      std::string_view session,
                                                      std::uint32_t index);

// The projects without a parent, newest created first, the current one marked.
Result<std::vector<vok_turn::inspect::ProjectSummary>> list_projects(const Engine& engine,
                                                                     std::string_view current);

// The conversations of a project (of all projects when none), newest updated first, without
// background ones; a conversation whose project is gone shows an empty project name.
Result<std::vector<vok_turn::inspect::SessionSummary>> list_sessions(
    const Engine& engine, std::optional<std::string_view> project, std::string_view current);

// The conversations of a top project: "no project with id `{id}`" for any other id.
Result<std::vector<vok_turn::inspect::SessionSummary>> project_sessions(const Engine& engine,
                                                                        std::string_view project,
                                                                        std::string_view current);

// Sets every entry's participants: the agents that worked on the tasks reporting to its chat
// (`participants::chat_participants`, read once per project), an empty list when none. A
// project whose assignments cannot be read is logged ("could not read chat participants") and
// its entries keep no list; the others go on.
void enrich_participants(const vok_store::Store& store,
                         std::vector<vok_turn::inspect::SessionSummary>& entries);

// Whether a conversation is one of the person's chats: a plain chat (no work item, no
// execution scope, neither managed nor background), or the chat of work the person started for
// the chat's own agent (a new chat's first message is admitted as work): its work item is bound
// to it and has neither a task nor a run. The conversations agents work in (their tasks, the
// runs of schedules and automations, the answers to a group) are not.
bool person_chat(const vok_store::Store& store, const vok_runtime::session::SessionRecord& r);

// The person's own past chats (`person_chat`) whose lower-cased title holds every lower-cased
// word of `search`: across the top projects for a top project, in the project alone for a child
// one; chats without turns only when current. Newest updated first.
Result<std::vector<vok_turn::inspect::SessionSummary>> history(const Engine& engine,
                                                               std::string_view project,
                                                               std::string_view current,
                                                               std::string_view search);

// One transcript page of a stored conversation: "no session `{id}`" when there is none.
Result<std::vector<vok_turn::inspect::TranscriptTurn>> transcript(
    const Engine& engine,
    const std::vector<std::shared_ptr<const vok_turn::labels::ToolLabeler>>& labelers,
    std::string_view session, std::optional<std::uint32_t> before, std::uint64_t page_size);

// The page of an opened conversation: at most `page_size` turns below `before` (or the turn
// count), oldest first, each with its activity lines rebuilt from its trace (the text the
// agent wrote between steps as narration), the lines of a stopped turn settled against the
// calls its work recorded, `resume` on the last turn when it did not finish, and the posts
// made after it (posts without a turn under turn 0).
Result<std::vector<vok_turn::inspect::TranscriptTurn>> transcript_page(
    const Engine& engine,
    const std::vector<std::shared_ptr<const vok_turn::labels::ToolLabeler>>& labelers,
    const vok_turn::activity::ArtifactNames& names, const vok_runtime::session::Session& session,
    std::optional<std::uint32_t> before, std::uint64_t page_size);

}  // namespace vok_interact::interaction
