// Folder snapshots, for work that changes a project folder without saying which files it
// touched (a sandboxed code run, a whole orchestrated task): `Before::take` remembers every
// file's size and modification time and keeps copies of them in a folder of the caller's
// choice; `Before::changed` compares the folder with the snapshot afterwards and hands over
// the earlier versions of changed and removed files as pre-change copies for undo.
//
// Nothing here fails but `save` and `read_capture`: what cannot be read or copied is left
// out and shows up in the result (a file without a copy lands in `no_copy` when it
// changes). The folder walk examines at most 20,000 entries, skips folders whose names
// begin with "." and the tool folders "venv", "target", "__pycache__", "node_modules", and
// neither lists nor follows links; it reaches every folder from the walked one a component
// at a time through descriptors, and files are opened below their root without following
// links. Copies are bounded per file (256 MiB) and per snapshot (512 MiB), as are the
// pre-change copies of one comparison (50 files, 512 MiB); the comparison reads in
// 8,192-byte pieces and never holds a whole file otherwise.
//
// No shared state; every call blocks on the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_runtime/error.hpp"
#include "vok_tools/action_output.hpp"

namespace vok_runtime::folder {

// What a snapshot remembers of one file. `modified_ns`: nanoseconds since the Unix epoch,
// 0 before it, saturated at the largest 64-bit count (the year 2554).
struct Seen {
  std::uint64_t len = 0;
  std::uint64_t modified_ns = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};
VOK_JSON_CODEC(Seen);

// (path relative to the folder, components joined with "/"; what was seen), in walk order.
using Files = std::vector<std::pair<std::string, Seen>>;

struct Kept {
  std::vector<std::string> changed;                 // new or changed, sorted by bytes
  std::vector<vok_tools::ProducedArtifact> before;  // pre-change copies, snapshot order
  std::vector<std::string> removed;                 // gone since the snapshot
  std::vector<std::string> no_copy;                 // changed or removed, without a copy
};

struct Before {
  Files files;
  std::filesystem::path copies;  // as the caller gave it
  std::set<std::string> copied;  // the paths with a copy at copies/<path>

  // Snapshots `folder`, copying its files below `copies` (emptied first). When either of
  // the two folders lies inside the other the snapshot has no copies and `copies` is not
  // touched.
  static Before take(const std::filesystem::path& folder, const std::filesystem::path& copies);
  // The folder now against the snapshot.
  Kept changed(const std::filesystem::path& folder) const;

  // Writes the compact JSON {"files": [[path, {"len", "modified_ns"}], …], "copies": …,
  // "copied": […]} to `file` directly (no temporary file). Fails with Io.
  Status save(const std::filesystem::path& file) const;
  // The snapshot saved in `file`; none when it is missing, unreadable or not a snapshot.
  static std::optional<Before> load(const std::filesystem::path& file);

  friend bool operator==(const Before&, const Before&) = default;
};

// The folder walk.
Files files(const std::filesystem::path& folder);

// The file at `relative` below `folder`, opened without following links and read whole:
// Io "file exceeds the capture limit", "file grew past the capture limit".
Result<std::string> read_capture(const std::filesystem::path& folder,
                                 const std::filesystem::path& relative, std::uint64_t limit);

// The files of the walk written since `since` (a reading of the system clock: a file
// modified at or after its `vok_os::fs::stamp_floor`) or named in `changed` (what a
// snapshot's comparison found), newest first (equal times by path), as (path, size) pairs.
// The names keep a file the work wrote with an older time (an archive's, `cp -p`'s), which the
// time alone would leave out of what the work reports it wrote.
std::vector<std::pair<std::string, std::uint64_t>> written_since(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point since,
    std::span<const std::string> changed = {});

}  // namespace vok_runtime::folder
