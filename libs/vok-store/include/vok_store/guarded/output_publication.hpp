// Output publication: the end of one tool invocation as a single atomic fact. Inside one
// guarded write the invocation moves from running to ok, its output artifacts (whose bytes
// are already stored as blobs) are entered, a publication row ties the invocation to the
// records written in the same batch, and those records are written; or nothing is.
//
// Invariants:
// - Preparation never touches the database; it encodes every text once (so the write and
//   the later read-back compare exactly those bytes) and opens and proves every blob file.
// - A prepared publication belongs to the store handle that made it; another handle
//   refuses it. Dropping it closes its blob files and leaves no trace.
// - The blob files are proved again inside the write's transaction, after the write lock is
//   held, so a blob replaced between preparation and commit stops the publication.
// - A loaded publication never disagrees with the stored invocation, outputs or records:
//   every disagreement is ImmutableConflict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_store/blobs.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

namespace sqlite {
class Database;
}

// Per output, and in total, the byte sizes an output blob may have.
inline constexpr std::uint64_t kMaxOutputBytes = 67108864;
inline constexpr std::uint64_t kMaxOutputsBytes = 268435456;
// Outputs of one publication, and records it may publish.
inline constexpr std::size_t kMaxPublicationOutputs = 64;
inline constexpr std::size_t kMaxPublishedRecords = 64;

// The result of GuardedRecords::prepare_publication; what a publication write publishes.
struct PreparedOutputPublication {
  vok_core::Invocation invocation;  // the completed invocation, status ok
  std::string project_id;
  std::string observed_json;   // the invocation as observed running
  std::string completed_json;  // the completed invocation
  std::vector<std::pair<vok_core::Artifact, std::string>> outputs;  // in `produced` order
  std::vector<PreparedBlob> blobs;                                  // one per output, same order
  std::uint64_t store = 0;       // identity of the handle that prepared it
  std::uint64_t output_len = 0;  // byte length of the completed `output` text
};

// The publication a guarded write carries (GuardedWrite::publication). Its scope, watched
// kinds and epoch are the write's watch, its limits the write's limits, and its immutable
// epoch, when given, the write's immutable condition.
struct PublicationWrite {
  PreparedOutputPublication prepared;
  std::vector<std::pair<std::string, std::string>> published;  // (kind, id) of updates
};

struct PublishedRecord {
  std::string kind;
  std::string id;
  vok_core::json::BoxedValue value;
};

struct PublishedRecords {
  std::string scope;
  std::vector<PublishedRecord> records;
};

// The result of GuardedRecords::load_publication.
struct LoadedOutputPublication {
  vok_core::Invocation invocation;            // the stored completed invocation
  std::vector<vok_core::Artifact> artifacts;  // its outputs, in ordinal order
  std::optional<PublishedRecords> published;  // only when the caller's project matches
};

// Whether `scope` is `project_id` itself or the root of its parent chain (at most eight
// projects are read; a cycle or a longer chain answers no). Runs on a database whose
// connection lock the caller holds.
StoreResult<bool> publication_scope_matches(const sqlite::Database& db, std::string_view project_id,
                                            std::string_view scope);

}  // namespace vok_store
