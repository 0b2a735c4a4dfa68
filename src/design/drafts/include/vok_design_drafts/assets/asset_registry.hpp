// The project's asset registry: the store record "design.asset_registry" (one per owning
// project, in its scope) that accounts for every image or font the design tool staged or
// installed, and the project's private image staging folder in the design workspace
// (".vokdesign-images-<uuid>", owner-only), whose files are named by their digest.
//
// Every slot is charged its size and 4,096 bytes against 2 GiB less 4,096; a change of the
// record is one compare-and-put against the value read, so a concurrent change fails the
// write ("Image storage changed; retry the retained import") instead of being lost.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_design/error.hpp"

namespace vok_os::fs {
class File;
}
namespace vok_design::core_source {
class CoreSource;
}
namespace vok_design::atomic {
class ProjectLock;
}

namespace vok_design_drafts {

inline constexpr std::string_view kAssetRegistryKind = "design.asset_registry";
inline constexpr std::size_t kMostSlots = 10'000;
inline constexpr std::uint64_t kMostRegistryCharge = 2'147'479'552;
inline constexpr std::string_view kStagingPrefix = ".vokdesign-images-";

// A file's (device, inode).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
VOK_JSON_CODEC(FileIdentity);

struct Slot {
  std::uint64_t byte_count = 0;
  std::string source_project;
  std::string draft_id;  // "bundled-font" for built-in fonts
  std::optional<FileIdentity> identity;
  bool installed = false;
  friend bool operator==(const Slot&, const Slot&) = default;
};
VOK_JSON_CODEC(Slot);

struct Registry {
  std::uint32_t version = 1;
  std::string project;
  std::string directory;
  std::optional<FileIdentity> identity;
  std::map<std::string, Slot> slots;  // by digest
  friend bool operator==(const Registry&, const Registry&) = default;
};
VOK_JSON_CODEC(Registry);

// The registry's invariants for the owning project `project`.
vok_design::Status validate_registry(const Registry& r, std::string_view project);

// The registry and its stored value (none: no record yet, a fresh registry with a new
// staging folder name).
vok_design::Result<std::pair<Registry, std::optional<vok_core::json::Value>>> load_registry(
    const vok_design::core_source::CoreSource& source);
// Stores `r` while the record still holds `expected`, which then becomes the stored value.
vok_design::Status save_registry(const vok_design::core_source::CoreSource& source,
                                 const vok_design::atomic::ProjectLock& lock, const Registry& r,
                                 std::optional<vok_core::json::Value>& expected);

// The (device, inode) of an open file.
vok_design::Result<FileIdentity> identity_of(const vok_os::fs::File& f);
// Makes (when missing) and opens the registry's staging folder in `workspace`, owner-only
// and, once recorded, the same folder.
vok_design::Result<vok_os::fs::File> private_directory(const vok_os::fs::File& workspace,
                                                       const Registry& r);
// A staged file as it must be: regular, one link, at most 20 MiB, owner-only, and the file
// recorded (or empty when none was).
vok_design::Status verify_stage(const vok_os::fs::File& staged,
                                const std::optional<FileIdentity>& expected);
// Before every step that changes files: the guard, the workspace and the staging folder are
// still the ones recorded.
vok_design::Status verify_directory(const vok_design::core_source::CoreSource& source,
                                    const vok_design::atomic::ProjectLock& lock,
                                    const vok_os::fs::File& workspace, const Registry& r,
                                    const vok_os::fs::File& staging);
// Removes the staged file of `digest` (nothing when there is none) after checking it.
vok_design::Status clean_stage(const vok_os::fs::File& staging, std::string_view digest,
                               const std::optional<FileIdentity>& expected);

// Releases what the saved edit `identity` staged, before its removal, under the held guard:
// its staged files removed, the slots whose asset never reached the workspace dropped, and
// those whose asset is there kept, marked installed.
vok_design::Status clean_draft(const vok_design::core_source::CoreSource& source,
                               std::string_view identity,
                               const vok_design::atomic::ProjectLock& lock);

}  // namespace vok_design_drafts
