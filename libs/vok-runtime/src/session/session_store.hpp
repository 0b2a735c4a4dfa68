// What the conversation handle and turn recording share about the stored forms: the
// scrubbed JSON of a record and of a turn, the mode normalisation, the keys of pending
// results, and the checked execution project.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/ids.hpp"
#include "vok_core/json/value.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/turn.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::session::detail {

// The kind of the retained result of a work turn, kept until the turn is recorded.
inline constexpr std::string_view kPendingKind = "session_result_pending";
// The kind of the record that ties an execution project to a conversation and work item.
inline constexpr std::string_view kScopeKind = "session_execution_scope";

// The pending-result key of a turn: "{id}/{index}".
std::string pending_key(std::string_view session_id, std::uint32_t index);

// A record whose mode was never chosen (revision 0) counts as "manual": changes ask first
// until the person chooses otherwise.
void normalise_mode(SessionRecord& record);

// Credentials scrubbed from the free texts a record keeps: its title and gists.
void scrub(SessionRecord& record);
// Credentials scrubbed from the free texts a turn keeps: input, answer, steering, error and
// its goal's request and follow-ups.
void scrub(Turn& turn);

// The record's JSON, scrubbed as above.
Result<vok_core::json::Value> record_value(const SessionRecord& record);

// The project the conversation's work runs in: its own without an execution scope, else the
// scope after checking it (a child of the conversation's project, tied by its scope record
// to this conversation and work item).
Result<vok_core::ProjectId> execution_project(const vok_store::Store& store,
                                              const SessionRecord& record);

}  // namespace vok_runtime::session::detail
