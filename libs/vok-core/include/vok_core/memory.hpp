// Project memories: short, reviewed corrections about a project, each filed under a
// one-line topic and handed to the project's agents as background. The store keeps the
// compact JSON in its generic records (kind "project_memory") and queries "$.state.kind",
// so member order and the tagged forms are part of the stored format:
//
//   {"id":..,"project":..,"topic":..,"body":..,"source":{"kind":"person","session":..},
//    "state":{"kind":"superseded","by":..},"replaces":null,"reviewed_by":null,
//    "created_at":..,"updated_at":..}
//
// Every member is written; the optional ones as null.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::memory {

// Who stated a memory: a person in a chat of the project, or an agent's tool call.
struct PersonSource {
  SessionId session;
  friend bool operator==(const PersonSource&, const PersonSource&) = default;
};
struct AgentSource {
  InvocationId invocation;
  friend bool operator==(const AgentSource&, const AgentSource&) = default;
};
struct MemorySource : std::variant<PersonSource, AgentSource> {
  using variant::variant;
  MemorySource() : variant(PersonSource{}) {}
  bool is_person() const { return index() == 0; }
};
VOK_JSON_CODEC(MemorySource);

// Where a memory stands, declared in this order. In force means active; scoped means
// pending or active.
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Active {
  friend bool operator==(const Active&, const Active&) = default;
};
struct Rejected {
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Superseded {
  NoteId by;  // the replacing memory
  friend bool operator==(const Superseded&, const Superseded&) = default;
};
struct Forgotten {
  friend bool operator==(const Forgotten&, const Forgotten&) = default;
};
struct MemoryState : std::variant<Pending, Active, Rejected, Superseded, Forgotten> {
  using variant::variant;
  MemoryState() : variant(Pending{}) {}
  bool is_pending() const { return index() == 0; }
  bool is_active() const { return index() == 1; }
  bool is_rejected() const { return index() == 2; }
};
VOK_JSON_CODEC(MemoryState);

struct ProjectMemory {
  NoteId id;
  ProjectId project;
  std::string topic;
  std::string body;
  MemorySource source;
  MemoryState state;
  std::optional<NoteId> replaces;  // the active memory of the same topic it is to replace
  std::optional<SessionId> reviewed_by;
  time::DateTime created_at;
  time::DateTime updated_at;

  friend bool operator==(const ProjectMemory&, const ProjectMemory&) = default;
};
VOK_JSON_CODEC(ProjectMemory);

// The words of a text as memory recall compares them, sorted bytewise without repeats: the
// runs of letters and digits (Unicode alphabetic and numeric characters), lower-cased,
// without one-character ASCII runs and stop words ("the", "please", ...). A single
// non-ASCII character (one CJK character, say) is a word.
std::vector<std::string> words(std::string_view text);

// The active memories that match a query, best first. A memory scores 3 for each of the
// query's words among its topic's words and 1 for each among its body's; those scoring at
// least 3 are kept, ordered by score, then by `updated_at` (the newest instant first), then
// by id (ascending bytes). The pointers point into `memories`.
std::vector<const ProjectMemory*> rank(std::span<const ProjectMemory> memories,
                                       std::string_view query);

}  // namespace vok_core::memory
