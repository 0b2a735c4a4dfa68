// vok_runtime::skills::packages: installing, removing, listing and handing out skill
// packages.
//
// Two kinds of package meet here: the reviewed packages the application registered with the
// engine (`Registrar::add_skill_package`; the available ones in a listing) and packages the
// person imports as JSON text, previewed first and installed only with the digest the
// person saw. An installed package is an active receipt in the store plus its release
// folder under the store root (folders.hpp); discovery offers its skills.
//
// Every operation blocks on the file system and the store; the interface runs installs,
// imports and removals on the blocking pool. Installs, imports and removals take the
// packages folder's operation lock without waiting (a second one fails at once with
// "Another skill package operation is running"); previews, listings and exports take none.
// Refusals are AgentError::Plugin with fixed texts; nothing already on disk or in the
// records is changed by a refusal.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "vok_runtime/error.hpp"
#include "vok_runtime/skill_package.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_runtime::skills::packages {

// The longest package text `preview` reads.
inline constexpr std::size_t kMaxImport = 1048576;

// The package in `text` (one SkillPackage JSON value, white space around it allowed),
// validated. Over 1 MiB: "Skill package exceeds the 1 MiB import limit", before parsing.
Result<SkillPackage> preview(std::string_view text);

// Previews `text` and installs it with `digest`. A package under the id of a reviewed
// package installs only when it is byte-identical to it ("An application package already
// owns this id"). (`import` is a word the language reserves for modules.)
Result<PackageView> import_package(const engine::Engine& engine, std::string_view project,
                                   std::string_view text, std::string_view digest);

// Installs the first reviewed package with this id ("No reviewed skill package with that
// id") with `digest`.
Result<PackageView> install(const engine::Engine& engine, std::string_view project,
                            std::string_view id, std::string_view digest);

// Installs `package` when its digest is `digest` and none of its skill names is already
// used by the project, the store, the built-in folders or another installed package; then
// writes its receipt. Answers its listing row.
Result<PackageView> install_data(const engine::Engine& engine, std::string_view project,
                                 const SkillPackage& package, std::string_view digest);

// Marks the installed package inactive; its folder and record stay. Removing twice succeeds.
Status remove(const engine::Engine& engine, std::string_view id);

// The installed package (active or removed) once its release folder verifies.
// (`export` is a word the language reserves.)
Result<SkillPackage> export_package(const engine::Engine& engine, std::string_view id);

// A row for every reviewed package (registration order), then for every active installed
// package with another id (receipt order).
Result<std::vector<PackageView>> list(const engine::Engine& engine);

}  // namespace vok_runtime::skills::packages
