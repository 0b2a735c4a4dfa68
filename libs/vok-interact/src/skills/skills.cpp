// The skills the person sees and the skill packages (see skills.hpp).
#include "vok_interact/skills/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_interact/skills/skill_records.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/skills/packages/folders.hpp"
#include "vok_runtime/skills/packages/install.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::skills {

namespace {

namespace json = vok_core::json;
namespace fs = std::filesystem;
using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Tone;

// Whether `folder` lies in `root` (or is it), compared component by component.
bool inside(const fs::path& root, const fs::path& folder) {
  // Both paths are walked in step. Whole components are compared, so `/a/pack` does not contain
  // `/a/package`, as a plain text prefix would claim. Only the written paths count: links and `..`
  // are not resolved.
  auto r = root.begin();
  auto f = folder.begin();
  for (; r != root.end(); ++r, ++f) {
    // A path such as `/a/b/` ends with an empty component when iterated. It would be compared with
    // `c` of `/a/b/c` and fail, so the walk stops before it.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
    // The end test must come first, since an ended iterator must not be read. A folder that ends
    // before the root lies above it, not in it.
    if (f == folder.end() || *r != *f) return false;
  }
  return true;
}

std::string_view scope_label(SkillScope scope) {
  switch (scope) {
    case SkillScope::Project:
      return "project";
    case SkillScope::Store:
      return "all projects";
    case SkillScope::Builtin:
      return "built in";
  }
  // Reached only by a value outside the three enumerators. Without a `default` label, compilers
  // can warn when a new scope is not handled above.
  return "project";
}

// The folders more skills go in: the project's and the store's, not the built-in ones.
std::string folders_text(const vok_runtime::engine::Engine& engine, std::string_view project) {
  std::string out;
  for (const auto& [folder, scope] : vok_runtime::skills::dirs(engine, project)) {
    if (scope == SkillScope::Builtin) continue;
    if (!out.empty()) out += " or ";
    // A native path need not be valid UTF-8, so it is converted before it goes into report text.
    out += vok_core::text::lossy_utf8(folder.native());
  }
  return out;
}

InteractError general(const vok_runtime::AgentError& e) {
  return InteractError(e.message());
}

}  // namespace

VOK_JSON_CODEC_FROM(SkillView, records::kSkillView)

std::vector<SkillView> list_for(const vok_runtime::engine::Engine& engine, std::string_view project,
                                std::span<const std::string> allowed) {
  std::vector<std::pair<std::string, fs::path>> owners;
  // Ownership is extra information: if it cannot be read, a warning is logged, `owners` stays
  // empty and the skills are still listed, each without a package.
  if (auto installed = vok_runtime::skills::packages::directories(engine)) {
    owners = std::move(*installed);
  } else {
    vok_os::log::warn("vok_interact::skills", "Installed skill ownership could not be read",
                      {{"error", installed.error().message()}});
  }
  // A `*` anywhere in `allowed` opens every skill to the chat. An empty `allowed` opens none, but
  // the skills are listed all the same, with `chat` false.
  const bool every = std::ranges::find(allowed, std::string("*")) != allowed.end();
  std::vector<SkillView> out;
  for (auto& skill :
       vok_runtime::skills::discover(vok_runtime::skills::dirs(engine, project)).skills) {
    SkillView view{.name = skill.name,
                   .description = skill.description,
                   .scope = skill.scope,
                   .chat = every || std::ranges::find(allowed, skill.name) != allowed.end(),
                   .package = std::nullopt};
    // The first folder that holds the skill gives the package, so the order of `owners` would
    // decide if folders were nested. A skill in none of them keeps `nullopt`.
    for (const auto& [id, folder] : owners)
      if (inside(folder, skill.path)) {
        view.package = id;
        break;
      }
    out.push_back(std::move(view));
  }
  return out;
}

Result<std::vector<PackageView>> packages(const vok_runtime::engine::Engine& engine) {
  auto listed = vok_runtime::skills::packages::list(engine);
  if (!listed) return std::unexpected(general(listed.error()));
  return std::move(*listed);
}

vok_turn::report::Report report(std::span<const SkillView> views,
                                const vok_runtime::engine::Engine& engine,
                                std::string_view project) {
  // Worked out before the test for empty because both endings name the folders: the hint when
  // there are no skills and the line under the table.
  const std::string folders = folders_text(engine, project);
  vok_turn::report::Report out;
  if (views.empty()) {
    out.say(Tone::Muted, fmt::format("No skills. A skill is a folder with a SKILL.md (a name, a "
                                     "description, then the instructions) in {}.",
                                     folders));
    return out;
  }
  auto table = vok_turn::report::Table::plain(3);
  // A row shows the name, scope and description. The `chat` and `package` values of a view do not
  // appear, so changes to them leave this table as it is.
  for (const auto& v : views)
    table.push(Row{
        .cells = {Cell(v.name, Tone::Normal), Cell(std::string(scope_label(v.scope)), Tone::Accent),
                  Cell(v.description, Tone::Muted)},
        .tone = Tone::Normal,
        .command = std::nullopt});
  out.table(std::move(table));
  out.say(Tone::Muted, fmt::format("The conversation reads them when a task fits; an agent reads "
                                   "the ones it was given. More go in {}.",
                                   folders));
  return out;
}

Result<PackageView> install_package(const vok_runtime::engine::Engine& engine,
                                    std::string_view project, std::string_view id,
                                    std::string_view digest) {
  // `project`, `id` and `digest` are passed on as given, with no check at this level; what this
  // function adds is the change of error type through `general`.
  auto installed = vok_runtime::skills::packages::install(engine, project, id, digest);
  if (!installed) return std::unexpected(general(installed.error()));
  return std::move(*installed);
}

Status remove_package(const vok_runtime::engine::Engine& engine, std::string_view id) {
  // Success has no value to pass on, so only the error is looked at, and `{}` is the successful
  // `Status`.
  if (auto removed = vok_runtime::skills::packages::remove(engine, id); !removed)
    return std::unexpected(general(removed.error()));
  return {};
}

}  // namespace vok_interact::skills
