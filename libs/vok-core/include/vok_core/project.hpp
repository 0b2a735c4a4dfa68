// Projects, the unit that owns a piece of work, and notes recorded about a project's work.
// The store keeps a project's compact JSON text and queries "name", "parent" and
// "workspace" inside it; absent workspace and parent are left out of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::project {

struct Project {
  ProjectId id;
  std::string name;
  std::string target;
  std::optional<std::string> workspace;
  std::optional<ProjectId> parent;
  time::DateTime created_at;

  // A new top-level project with a fresh id, created now (UTC).
  static Project create(std::string_view name, std::string_view target);
  Project with_parent(ProjectId parent) &&;

  friend bool operator==(const Project&, const Project&) = default;
};
VOK_JSON_CODEC(Project);

enum class NoteKind : std::uint8_t {
  Hypothesis,
  Assumption,
  Fact,
  Evidence,
  Finding,
  Contradiction,
  NextStep,
  Question,
  Note
};
std::string_view text(NoteKind k);
VOK_JSON_CODEC(NoteKind);

enum class Author : std::uint8_t { Human, Agent };
std::string_view text(Author a);
VOK_JSON_CODEC(Author);

struct Note {
  NoteId id;
  NoteKind kind = NoteKind::Note;
  std::string body;
  Author author = Author::Agent;
  std::vector<InvocationId> cites_invocations;
  std::vector<ArtifactId> cites_artifacts;
  time::DateTime created_at;

  static Note create(NoteKind kind, std::string_view body, Author author);

  friend bool operator==(const Note&, const Note&) = default;
};
VOK_JSON_CODEC(Note);

}  // namespace vok_core::project

namespace vok_core {
using project::Note;
using project::Project;
}  // namespace vok_core
