// Storing bytes as artifacts of a project, with or without full-text indexing.
#include "vok_runtime/workspace/artifacts.hpp"

#include <string>
#include <utility>

#include "vok_core/text/utf8.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::workspace {

namespace {

using Fixed = vok_core::ArtifactKind::Fixed;

// Decides by kind alone; ingest_bytes also checks the bytes, since a kind such as Other does not
// promise text.
bool indexed_kind(const vok_core::ArtifactKind& kind) {
  switch (kind.fixed()) {
    case Fixed::Text:
    case Fixed::Json:
    case Fixed::Source:
    case Fixed::Other:
      return true;
    case Fixed::Image:
    case Fixed::Archive:
    case Fixed::Binary:
    case Fixed::Blob:
      return false;
  }
  // Reached only by a value that matches no enumerator, which is then not indexed.
  return false;
}

}  // namespace

// Writes only the project's record. The caller must have stored the content under `id` already and
// must pass its true size, as neither is checked here.
Result<vok_core::Artifact> keep_stored(const vok_store::Store& store, std::string_view project_id,
                                       vok_core::ArtifactId id, std::uint64_t size,
                                       std::string_view name, const vok_core::ArtifactKind& kind,
                                       const vok_core::Provenance& provenance) {
  auto artifact =
      vok_core::Artifact::create(std::move(id), kind, std::string(name), size, provenance);
  VOK_TRY(store.projects().put_artifact(project_id, artifact));
  return artifact;
}

// The blob is stored before the record, so a failed put leaves no record naming absent content. If
// the record fails instead, the error is returned and the blob has already been put.
Result<vok_core::Artifact> keep_bytes(const vok_store::Store& store, std::string_view project_id,
                                      std::string_view name, const vok_core::ArtifactKind& kind,
                                      std::string_view bytes,
                                      const vok_core::Provenance& provenance) {
  auto id = VOK_TRY(store.blobs().put(bytes));
  return keep_stored(store, project_id, std::move(id), bytes.size(), name, kind, provenance);
}

// Indexing comes last, once blob and record are both stored. Bytes of an indexed kind that are not
// valid UTF-8 are still kept as an artifact; they are just left out of the index.
Result<vok_core::Artifact> ingest_bytes(const vok_store::Store& store, std::string_view project_id,
                                        std::string_view name, const vok_core::ArtifactKind& kind,
                                        std::string_view bytes,
                                        const vok_core::Provenance& provenance) {
  auto artifact = VOK_TRY(keep_bytes(store, project_id, name, kind, bytes, provenance));
  if (indexed_kind(kind) && vok_core::text::valid_utf8(bytes))
    store.text_index().add(project_id, artifact.id.str(), artifact.name, kind.as_tag(), bytes);
  return artifact;
}

}  // namespace vok_runtime::workspace
