// Held chats: what this runtime remembers of chats that run on another runtime (the person's
// other computers) but are listed and opened here, this runtime's lasting id, the local
// projects that hold chats placed here from another runtime's project, and which provider keys
// were sent to the runtime behind a place. Everything lives in the store's typed records
// ("runtime", "held_chat", "held_origin", "keys_sent"); nothing is kept in memory and nothing
// here talks to another runtime.
//
// The read-then-write steps (the first runtime id, an origin's project, a key sent) are each
// one store transaction, so two programs on one store, or two threads of one, can never both
// make a runtime id or both make a project for one origin.
//
// JSON of a HeldChat, keys in this order, all always written: "session", "place", "runtime",
// "project", "remote_project", "title", "model", "spec", "created_at", "updated_at" (RFC
// 3339, null when none), "turns". Reading: every key optional (texts empty, times none, turns
// 0), unknown keys skipped, a repeated key refused, the array of the eleven values read too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/project.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_interact/error.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_interact::held {

using vok_runtime::engine::Engine;

struct HeldChat {
  std::string session;           // the chat's id on its owner; the record id
  std::string place;             // the name under which this runtime reaches the owner
  std::string runtime;           // the owner's runtime id
  std::string project;           // the local project it is listed under; the record scope
  std::string remote_project{};  // the owner's project holding it; empty when unknown
  std::string title;
  std::string model{};
  std::string spec{};
  std::optional<vok_core::time::DateTime> created_at{};
  std::optional<vok_core::time::DateTime> updated_at{};
  std::uint32_t turns = 0;

  friend bool operator==(const HeldChat&, const HeldChat&) = default;
};
VOK_JSON_CODEC(HeldChat);

// This runtime's id: 32 lower-case hex digits, made on first use and kept. It is read from
// its record on every call (a plain read; only a missing record, or one that is not one id,
// takes a transaction that makes and stores a new id). When the store cannot be read or
// written a fresh id is returned without replacing a stored one, and asked for again next
// time.
std::string runtime_id(const Engine& engine);

// The local project holding chats placed here from `origin_project` of runtime `origin`,
// made on first use with `name` (trimmed; "project" when blank) made unique among the top
// projects. "a chat placed here names where it comes from" when either id is empty.
Result<vok_core::Project> origin_project(const Engine& engine, std::string_view origin,
                                         std::string_view origin_project, std::string_view name);

Status keep(const Engine& engine, const HeldChat& chat);
// None for an empty session, a missing or unreadable record, or a store failure.
std::optional<HeldChat> get(const Engine& engine, std::string_view session);
// Newest `updated_at` first (those without one last); every project's when none is given.
std::vector<HeldChat> list(const Engine& engine, std::optional<std::string_view> project);
// Whether an entry was deleted.
Result<bool> forget(const Engine& engine, std::string_view session);

// Records that key `name` was sent to the runtime behind `place` with the text `value` (the
// digest of the key, never the key). A store failure is dropped.
void key_sent(const Engine& engine, std::string_view place, std::string_view name,
              std::string_view value);
// Key name to recorded text; empty when nothing readable is recorded.
std::map<std::string, std::string> keys_sent(const Engine& engine, std::string_view place);
void forget_keys_sent(const Engine& engine, std::string_view place);

}  // namespace vok_interact::held
