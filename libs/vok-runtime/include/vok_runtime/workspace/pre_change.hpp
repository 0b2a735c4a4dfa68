// Every change an action makes to a project file can be undone: `keep_before` keeps a copy
// of a file as it is now, `keep_produced` stores what an action produced (and the pre-change
// copies it made) as artifacts listed on its invocation, and `restore_file` writes such an
// artifact back to its path after keeping a copy of the version it replaces, so that the
// undo can itself be undone. The copies are ordinary artifacts: a blob under its content
// address and a row whose `meta` {"path": <project path>} (with "before": true for a
// pre-change copy) makes it restorable.
//
// Files and blobs pass through in pieces, so a large file costs bounded memory: content up
// to 8 MiB is read whole and its kind decided from all of it; of a larger file the kind
// sniffers see its first 8 MiB, and without their answer it is "text" when the whole file
// is UTF-8, "binary" otherwise. Reads and writes walk the project path one component at a
// time through directory descriptors without following links, and a restore writes a
// temporary file ".vok-restore-<short id>-<pid>" beside the target and renames it over the
// target within that folder, so readers see the old or the new content, never a mix.
//
// The three calls block on the file system and the store and hold no lock of their own.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_runtime/error.hpp"
#include "vok_tools/action_output.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::workspace {

// The engine's kind sniffers, in registration order.
using Sniffers = std::span<const std::shared_ptr<const vok_core::artifact::Sniffer>>;

// What a restore wrote: the project path (as the artifact's meta holds it) and the copy of
// the version it replaced (none when no file was there). JSON: {"path": …, "undo": … | null}.
struct Restored {
  std::string path;
  std::optional<vok_core::ArtifactId> undo;
  friend bool operator==(const Restored&, const Restored&) = default;
};
VOK_JSON_CODEC(Restored);

// A copy of the project file at `path` (relative to the project's workspace folder) as it
// is now: name = its last "/" component, provenance ingested from `path`, meta
// {"path": path, "before": true}. None, and nothing stored, when there is no such file.
// A path refused by project_file fails with its error; another read failure is Io.
Result<std::optional<vok_core::Artifact>> keep_before(const vok_store::Store& store,
                                                      Sniffers sniffers,
                                                      std::string_view project_id,
                                                      std::string_view path);

// Stores each produced artifact in order (kind "blob" decided by the sniffers, else from
// the bytes; provenance produced by the invocation unless it has its own; a pre-change copy
// is not indexed; a path becomes meta) and appends its id to `invocation.produced`. The
// first failure ends the loop: what was stored before stays stored and listed.
Status keep_produced(const vok_store::Store& store, Sniffers sniffers, std::string_view project_id,
                     vok_core::Invocation& invocation,
                     const std::vector<vok_tools::ProducedArtifact>& produced);

// Writes the artifact back to the project path its meta names (undo). Fails with
// ArtifactNotFound for an artifact not in the project, Io "<name> is not a file of the
// project" without a string meta path, the refusal of project_file, the store's error for
// a blob that is missing or does not match, Io for a folder, write or rename failure (the
// temporary file is removed; the target is unchanged).
Result<Restored> restore_file(const vok_store::Store& store, Sniffers sniffers,
                              std::string_view project_id, std::string_view artifact_id);

}  // namespace vok_runtime::workspace
