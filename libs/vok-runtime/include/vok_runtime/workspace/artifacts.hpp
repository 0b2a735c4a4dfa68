// Bytes becoming stored artifacts of a project: the blob under its content address, the
// artifact row (meta null; callers may set it afterwards), and for `ingest_bytes` the text
// of text-like kinds in the full-text index. The same bytes in the same project give the
// same id, and the later call's name, kind and provenance replace the row's.
#pragma once

#include <cstdint>
#include <string_view>

#include "vok_core/artifact.hpp"
#include "vok_runtime/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::workspace {

// Stores `bytes` as an artifact of the project without indexing its text.
Result<vok_core::Artifact> keep_bytes(const vok_store::Store& store, std::string_view project_id,
                                      std::string_view name, const vok_core::ArtifactKind& kind,
                                      std::string_view bytes,
                                      const vok_core::Provenance& provenance);

// keep_bytes, then the text goes to the full-text index when the kind is text, json, source
// or a named kind of its own and the bytes are UTF-8 (an indexing failure is only logged).
Result<vok_core::Artifact> ingest_bytes(const vok_store::Store& store, std::string_view project_id,
                                        std::string_view name, const vok_core::ArtifactKind& kind,
                                        std::string_view bytes,
                                        const vok_core::Provenance& provenance);

// The artifact row for a blob already stored under `id` with `size` bytes, put in the
// project (for content stored in pieces).
Result<vok_core::Artifact> keep_stored(const vok_store::Store& store, std::string_view project_id,
                                       vok_core::ArtifactId id, std::uint64_t size,
                                       std::string_view name, const vok_core::ArtifactKind& kind,
                                       const vok_core::Provenance& provenance);

}  // namespace vok_runtime::workspace
