// vok_runtime::skills::packages: where installed skill packages live and how they get there.
//
// Under the store root:
//
//   skill-packages/                          the packages folder
//   skill-packages/operation.lock            its lock file (an empty regular file)
//   skill-packages/<digest>/                 the release folder of one package version
//   skill-packages/<digest>/<skill>/<path>   each file of each skill
//   skill-packages/.stage-<uuid>/            a version being written
//
// Nothing here follows a symbolic link inside the packages folder, overwrites a file or
// deletes anything: when what is on disk does not match, the operation refuses (Plugin, a
// fixed text) and the local data stays as it was. Folders are made owner-only (0700) and
// files 0600, since a package may hold the person's own instructions. A release folder is
// written aside in a staging folder, checked, flushed and moved into place with a rename
// that never replaces an existing folder, so it never changes once it is there.
//
// Every operation blocks; callers run them on the blocking pool. Other I/O failures are
// AgentError::Io with the system's error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_os/fs/file.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/skill_package.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_runtime::skills::packages {

// The packages folder's name in the store root, and the record kind and scope of receipts.
inline constexpr std::string_view kPackagesFolder = "skill-packages";
inline constexpr std::string_view kLockFile = "operation.lock";
inline constexpr std::string_view kReceiptKind = "skill_package";
inline constexpr std::string_view kReceiptScope = "store";
// At most this many receipts exist, active or not.
inline constexpr std::size_t kMaxReceipts = 128;
// A verification looks at most this many entries, and reads files of at most 64 KiB.
inline constexpr std::size_t kMaxReleaseEntries = 1024;
inline constexpr std::size_t kMaxReleaseFile = 65536;

// The refusals of this area.
inline constexpr std::string_view kRedirected = "Skill package directory is redirected or invalid";
inline constexpr std::string_view kBusy = "Another skill package operation is running";
inline constexpr std::string_view kBadLock = "Invalid skill package operation lock";
inline constexpr std::string_view kBadPath = "Invalid package path";
inline constexpr std::string_view kNoFilename = "Missing package filename";
inline constexpr std::string_view kUnownedFolders =
    "Skill package has unowned directories; local data was preserved";
inline constexpr std::string_view kUnownedFiles =
    "Skill package has unowned files; local data was preserved";
inline constexpr std::string_view kChanged =
    "Skill package files changed; local data was preserved";
inline constexpr std::string_view kIncomplete =
    "Skill package is incomplete; existing data was preserved";
inline constexpr std::string_view kTooManyReceipts = "Too many installed skill packages";
inline constexpr std::string_view kBadReceipt =
    "Invalid skill package receipt; existing data was preserved";

// The folder `parent`/`name`, made (0700, one level) when missing. Refuses kRedirected when
// the parent or the child is not a real folder by its own metadata (a link included), or
// when `name` is not one plain path component.
Result<std::filesystem::path> child_directory(const std::filesystem::path& parent,
                                              std::string_view name);

// The exclusive operation lock of the packages folder, taken without waiting: the open
// `operation.lock` (made 0600 when missing), holding the lock until it is closed. Refuses
// kBusy when another open file holds it (this process or another), kBadLock when the lock
// file is a link or not a regular file.
Result<vok_os::fs::File> lock(const std::filesystem::path& packages);

// Whether anything is at `path`; a link counts and is not followed.
Result<bool> exists(const std::filesystem::path& path);

// The release folder of `digest` under the engine's store root, when it and the packages
// folder are real folders (kRedirected otherwise; a missing one is an I/O error). A text
// that is not 64 lower-case hex characters names no release folder (kRedirected). Makes
// nothing.
Result<std::filesystem::path> release(const engine::Engine& engine, std::string_view digest);

// The package's digest once its release folder in `packages` exists and verifies: an
// existing folder is verified and nothing is written; otherwise the files are written into
// a new staging folder, verified, flushed with every folder made, and the staging folder is
// renamed to the digest (never replacing anything). A failure leaves the staging folder.
Result<std::string> prepare(const SkillPackage& package, const std::filesystem::path& packages);

// Succeeds when `folder` holds exactly the package's files (each at skill name / path, with
// exactly its text) and only the folders they need, with no link anywhere.
Status verify(const SkillPackage& package, const std::filesystem::path& folder);

// The valid receipts in the store, oldest update first. The first bad record fails the
// whole read (kBadReceipt, a JSON error or the package's refusal); more than 128 records
// refuse kTooManyReceipts. Nothing is repaired.
Result<std::vector<Receipt>> receipts(const vok_store::Store& store);

// (package id, release folder) of every active installed package whose folder verifies, in
// receipt order. A package that fails is left out with the warning "Installed skill package
// needs attention" (fields `package`, `error`). Fails only when the receipts cannot be read.
Result<std::vector<std::pair<std::string, std::filesystem::path>>> directories(
    const engine::Engine& engine);

}  // namespace vok_runtime::skills::packages
