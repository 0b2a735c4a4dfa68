// A project's design index ("design.index"): every design of the project, each anchored to
// the digests of its published design file and of its history journal, and at most one
// pending publication, the crash-safe marker of a change between preparation and
// finalization. Two forms: the legacy `ProjectIndex` (version 1), always read together with
// the project's control record whose digest it holds, and the point `ProjectIndexV2`
// (version 2), read alone.
//
// The readers are pure: a value they return meets every invariant of the index (identity,
// at most 10,000 well-formed anchors, a pending publication that starts from its design's
// current state and fits its archive). The transaction engine writes a new index only as the
// bounded canonical encoding, inside a guarded batch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/error.hpp"
#include "vok_design/project/pending.hpp"

namespace vok_design::project {

inline constexpr std::size_t kMostDesigns = 10'000;
inline constexpr std::size_t kMostPointIndexBytes = 25'165'824;
inline constexpr std::size_t kMostInitialIndexBytes = 4096;

// Which history journal a design has: 1 the legacy journal, 2 the archived one. Missing reads
// as 1, and 1 is left out when written.
struct JournalVersion {
  std::uint8_t value = 1;
  bool empty() const { return value == 1; }
  friend bool operator==(const JournalVersion&, const JournalVersion&) = default;
};
VOK_JSON_CODEC(JournalVersion);

struct ArchiveAnchor {
  std::optional<std::string> root;  // none while nothing is archived; written as null
  friend bool operator==(const ArchiveAnchor&, const ArchiveAnchor&) = default;
};
VOK_JSON_CODEC(ArchiveAnchor);

struct DocumentAnchor {
  JournalVersion journal_version;
  std::string name;
  std::uint64_t revision = 0;
  std::string journal_digest;
  std::string file_digest;
  std::optional<ArchiveAnchor> archive;  // left out when absent
  friend bool operator==(const DocumentAnchor&, const DocumentAnchor&) = default;
};
VOK_JSON_CODEC(DocumentAnchor);

using Documents = std::map<std::string, DocumentAnchor>;

struct ProjectIndexV2 {
  std::uint32_t version = 2;
  std::string project_id;
  std::uint64_t generation = 0;
  bool terminal = false;
  Documents documents;
  std::optional<PendingV2> pending;  // written as null when absent
  friend bool operator==(const ProjectIndexV2&, const ProjectIndexV2&) = default;

  // The index a project starts the point form with.
  static ProjectIndexV2 initial(std::string project_id) {
    return {2, std::move(project_id), 0, false, {}, std::nullopt};
  }
  static Result<ProjectIndexV2> from_bytes(std::string_view bytes, std::string_view project_id);
  static Status validate_initial(std::string_view bytes, std::string_view project_id);
};
VOK_JSON_CODEC(ProjectIndexV2);

struct ProjectIndex {
  std::uint32_t version = 1;
  std::string project_id;
  std::uint64_t generation = 0;
  bool terminal = false;
  std::string control_digest;
  Documents documents;
  std::optional<PendingPublication> pending;  // written as null when absent
  friend bool operator==(const ProjectIndex&, const ProjectIndex&) = default;

  // The index's own checks against its project and the control record's stored bytes (size,
  // parse, reader, identity, anchors, pending publication); the control record itself is
  // read by the caller that pairs them.
  static Result<ProjectIndex> from_bytes(std::string_view bytes, std::string_view control_bytes,
                                         std::string_view lock_identity,
                                         std::string_view project_id);
};
VOK_JSON_CODEC(ProjectIndex);

// A legacy project read together: its index, its control record and the lock they were read
// under (released with it).
struct LoadedProject {
  ProjectIndex index;
  control::Control control;
  atomic::ProjectLock lock;

  // Reads the index and the control record under `lock` (taken over; released on failure).
  static Result<LoadedProject> from_records(atomic::ProjectLock lock, std::string_view index_bytes,
                                            std::string_view control_bytes,
                                            std::string_view project_id);
};

// The listing entry of one design: {"document_id", "name", "revision"}.
vok_core::json::Value design_summary(const std::string& document_id, const DocumentAnchor& anchor);

}  // namespace vok_design::project
