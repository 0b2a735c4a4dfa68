// vok_runtime::skills: finding the skills an agent may use and the short catalog of them
// that goes into its system prompt.
//
// A skill is a folder holding a SKILL.md (front matter with `name` and `description`, then
// Markdown instructions) and any files its instructions refer to. One turn's assembly:
//
//   auto found = discover(dirs(engine, project));
//   auto permitted = allowed(found.skills, names);
//   auto shown = catalog(permitted, 600, found.held_back);   // into the system prompt
//   // register SkillsTool(permitted) and add distiller() to the turn's distillers
//
// Folders are searched in this order: the project's ".agents/skills", the store's "skills",
// the installed skill packages, the built-in skill folders. For one name the first folder
// wins, except that a project skill never hides a skill of the store, a package or the
// application: a cloned repository could otherwise replace the instructions of a skill the
// person installed. Such a project skill is held back, logged, and named in the catalog.
//
// Discovery never fails: folders and files that cannot be read are passed over, invalid
// skills are skipped with a warning in the application log (never shown to the model).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/text/clip.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_runtime::skills {

// Where a skill comes from, in this order. JSON: "project", "store", "builtin".
enum class SkillScope : std::uint8_t { Project, Store, Builtin };
VOK_JSON_CODEC(SkillScope);

struct Skill {
  std::string name;            // 1 to 64 bytes of "a"-"z", "0"-"9", "-"
  std::string description;     // trimmed, not blank
  std::filesystem::path path;  // the folder holding its SKILL.md
  SkillScope scope = SkillScope::Project;
  friend bool operator==(const Skill&, const Skill&) = default;
};

// The folders to search, in order, with the scope of each.
using SkillDirs = std::vector<std::pair<std::filesystem::path, SkillScope>>;

struct Discovery {
  std::vector<Skill> skills;  // in folder order, each folder's skills by name
  // Names of project skills held back because a skill of another scope has that name
  // (ascending, without repeats).
  std::vector<std::string> held_back;
  // Entries of the project's skill folder left out because they lead outside the project
  // (a link, or a skill folder that is itself a link elsewhere), by entry name, ascending.
  std::vector<std::string> outside;
};

// The text for the prompt, and how many skills it lists and leaves out.
struct Catalog {
  std::string text;
  std::uint32_t listed = 0;
  std::uint32_t left_out = 0;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// The action that reads a skill and the one that reads a file beside it.
inline constexpr std::string_view kReadAction = "skills.read";
inline constexpr std::string_view kFileAction = "skills.file";
// A SKILL.md larger than this is not read.
inline constexpr std::size_t kMaxSkillFile = 65536;
// Descriptions are clipped to this many characters in the catalog.
inline constexpr std::size_t kCatalogDescription = 300;

// Whether `name` may name a skill: 1 to 64 bytes of "a"-"z", "0"-"9" and "-".
bool skill_name(std::string_view name);

// The project's ".agents/skills" (when its workspace folder can be found; left out without
// a message otherwise), the store's "skills", each installed package's release folder (a
// listing failure is logged as "Installed skill packages could not be read" and skipped),
// then the engine's built-in skill folders. Folders that do not exist stay in the list.
SkillDirs dirs(const engine::Engine& engine, std::string_view project);

// The skills of the folders' top-level sub-folders (links to folders included), each read
// from its SKILL.md (a regular file of at most 64 KiB of UTF-8). In the project's folder
// (`<workspace>/.agents/skills`) an entry that resolves outside the workspace is left out,
// with a warning, and named in `outside`: a cloned repository's link would otherwise bring a
// folder from elsewhere on the computer into the prompt and `skills.file` (the README's
// "Choices made", "A project skill folder that leads outside the project is left out").
Discovery discover(const SkillDirs& folders);

// The skills whose name is one of `names`, or every skill when one of them is "*"; in order.
std::vector<Skill> allowed(const std::vector<Skill>& skills, std::span<const std::string> names);

// The catalog of `skills` within `share` tokens (the first line always shown); none when
// there are no skills. `held_back` and `outside` (from `discover`) add one line each naming
// them.
std::optional<Catalog> catalog(const std::vector<Skill>& skills, std::uint32_t share,
                               std::span<const std::string> held_back = {},
                               std::span<const std::string> outside = {});

// The text when it has at most `n` characters; otherwise its first n - 1 characters and
// "…", n characters in all.
inline constexpr vok_core::text::Clip clip{.mark_counts = true};

// The summaries of the two skill actions' outputs for the turn's context.
distill::Distiller distiller();

}  // namespace vok_runtime::skills
