// vok_interact::skills: the person's view of the skills a project sees and of the skill
// packages (vok_runtime::skills finds, reads and installs them). It keeps no state.
//
// SkillView's JSON members, in this order: "name", "description", "scope" ("project",
// "store" or "builtin"), "chat" (the conversation's allowed skill names admit it: "*" or the
// exact name), "package" (the installed package whose folder holds it; left out for the
// person's own skills).
//
// A package installs only with the digest the person reviewed: the install compares it with
// the package's own and with its files on disk, and refuses a package that changed
// ("Skill package changed; review the current version", "Skill package files changed; …").
// Installs and removals block on the file system and the store; they run on the caller's
// thread, serialised by the packages folder's operation lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_interact/error.hpp"
#include "vok_runtime/skill_package.hpp"
#include "vok_runtime/skills/catalog.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_interact::skills {

using vok_runtime::skills::SkillScope;
using vok_runtime::skills::packages::PackageView;

struct SkillView {
  std::string name;
  std::string description;
  SkillScope scope = SkillScope::Project;
  bool chat = false;
  std::optional<std::string> package;
  friend bool operator==(const SkillView&, const SkillView&) = default;
};
VOK_JSON_CODEC(SkillView);

// The skills `project` sees, in discovery order, each with the package that owns it. Never
// fails: an unreadable package list only loses `package` (warning "Installed skill ownership
// could not be read").
std::vector<SkillView> list_for(const vok_runtime::engine::Engine& engine, std::string_view project,
                                std::span<const std::string> allowed);
// The reviewed and installed packages with their state.
Result<std::vector<PackageView>> packages(const vok_runtime::engine::Engine& engine);
// The /skills report: one row per skill (name, where it lives, description) and the folders
// more skills go in; a muted "No skills. …" line when there are none.
vok_turn::report::Report report(std::span<const SkillView> views,
                                const vok_runtime::engine::Engine& engine,
                                std::string_view project);
// Installs the reviewed package `id` for every project, only while its digest is `digest`.
Result<PackageView> install_package(const vok_runtime::engine::Engine& engine,
                                    std::string_view project, std::string_view id,
                                    std::string_view digest);
// Takes the package out of the active skills; its files stay.
Status remove_package(const vok_runtime::engine::Engine& engine, std::string_view id);

}  // namespace vok_interact::skills
