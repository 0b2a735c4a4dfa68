// Projects, their artifacts, notes and checkpoints: `ProjectRecords` (store.projects()), and
// the statistics of one project that the store sums from stored lengths, without reading any
// record JSON.
//
// A top-level project's name is unique among top-level projects (a child's name is free);
// a project's location (workspace or parent) changes only under the workspace fence, so a
// move made by another handle between a put's read and its write fails with
// ProjectLocationChanged instead of being overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Store;

struct ProjectStats {
  std::int64_t invocations = 0;        // number of the project's invocations
  std::int64_t invocation_output = 0;  // sum of their output lengths (bytes)
  std::int64_t evidence_cards = 0;     // number of its evidence cards
  std::int64_t evidence_text = 0;      // sum of their text lengths
  std::int64_t artifacts = 0;          // number of its artifacts
  friend bool operator==(const ProjectStats&, const ProjectStats&) = default;
};

// The project records of a store, a facet of its Store: valid while the store lives and
// stays where it is. Every operation is a blocking call under the store's connection lock.
class ProjectRecords {
 public:
  explicit ProjectRecords(const Store& store) : store_(&store) {}

  StoreResult<std::optional<vok_core::Project>> get(std::string_view id) const;
  // Creates or replaces the project, under the name and location rules above
  // (ProjectNameConflict, ProjectLocationChanged).
  StoreResult<void> put(const vok_core::Project& project) const;
  StoreResult<std::vector<vok_core::Project>> list() const;
  // The first project, newest first, whose name is `text` or whose id begins with it; none
  // for an empty text.
  StoreResult<std::optional<vok_core::Project>> resolve(std::string_view text) const;
  StoreResult<ProjectStats> stats(std::string_view project_id) const;

  StoreResult<std::optional<vok_core::Artifact>> get_artifact(std::string_view project_id,
                                                              std::string_view id) const;
  StoreResult<void> put_artifact(std::string_view project_id,
                                 const vok_core::Artifact& artifact) const;
  StoreResult<std::vector<vok_core::Artifact>> list_artifacts(std::string_view project_id) const;
  // The newest artifact of the project whose id or name is `text` or whose id begins with
  // it; none for an empty text.
  StoreResult<std::optional<vok_core::Artifact>> resolve_artifact(std::string_view project_id,
                                                                  std::string_view text) const;
  StoreResult<void> put_note(std::string_view project_id, const vok_core::Note& note) const;
  StoreResult<void> put_checkpoint(std::string_view project_id,
                                   const vok_core::json::Value& value) const;

 private:
  const Store* store_;
};

}  // namespace vok_store
