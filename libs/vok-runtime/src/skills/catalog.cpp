// Skill discovery: the folders searched, reading each skill's SKILL.md, the precedence of
// equal names; the catalog text for the prompt and the distiller of the skill actions.
#include "vok_runtime/skills/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fd_io.hpp"
#include "skills/skill_md.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/skills/front_matter.hpp"
#include "vok_runtime/skills/packages/folders.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::skills {

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using vok_core::text::trim_white_space;
using vok_os::IoError;
using vok_os::IoErrorKind;
using vok_os::fs::EntryType;
using vok_os::fs::File;

constexpr std::string_view kLogTarget = "vok_runtime::skills";
// At most this many held-back names are spelled out in the catalog.
constexpr std::size_t kHeldBackNamed = 10;

constexpr auto kSkillScope = json::vocabulary<SkillScope>({
    {"project", SkillScope::Project},
    {"store", SkillScope::Store},
    {"builtin", SkillScope::Builtin},
});

// The skill of the sub-folder `entry` of the open folder `dir` (path `path`); none when its
// SKILL.md cannot be read, or, with a warning, when its name or description is not valid.
std::optional<Skill> skill_at(const File& dir, const std::string& entry, fs::path path,
                              SkillScope scope) {
  auto text = detail::read_skill_md_at(dir, entry);
  if (!text) return std::nullopt;
  const SplitText split = split_front_matter(*text);
  const auto& front = split.front_matter;
  const auto name_entry = front.find("name");
  std::string name =
      name_entry != front.end() ? name_entry->second : vok_core::text::lossy_utf8(entry);
  const auto description_entry = front.find("description");
  std::string description = description_entry != front.end()
                                ? std::string(trim_white_space(description_entry->second))
                                : std::string();
  if (!skill_name(name) || description.empty()) {
    vok_os::log::warn(kLogTarget, fmt::format("skill `{}` skipped: no valid name or description",
                                              vok_core::text::lossy_utf8(path.native())));
    return std::nullopt;
  }
  return Skill{.name = std::move(name),
               .description = std::move(description),
               .path = std::move(path),
               .scope = scope};
}

// Whether the entry `name` of the project's skill folder resolves outside the project's
// workspace (two levels above the folder): a link that leads out, or a folder on the way
// that is one. What cannot be resolved counts as outside.
bool leads_out_of_project(const fs::path& folder, const std::string& name) {
  std::error_code error;
  const fs::path workspace = fs::canonical(folder.parent_path().parent_path(), error);
  if (error) return true;
  const fs::path target = fs::canonical(folder / name, error);
  if (error) return true;
  return !vok_os::fs::is_below(workspace, target);
}

// The skills of one folder, sorted by name (stable: for equal names the listing order).
// The folder is opened once and listed by descriptor: an entry is a folder by the type the
// listing gives, and only a link (or an entry of unknown type) is looked up, following the
// link; each SKILL.md is opened relative to the folder. In the project's folder an entry
// that leads outside the project is left out and its name added to `outside`.
std::vector<Skill> skills_in(const fs::path& folder, SkillScope scope,
                             std::vector<std::string>& outside) {
  std::vector<Skill> found;
  auto opened = File::open(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return found;
  vok_os::fs::Listing listing(*opened);
  while (true) {
    const auto next = listing.next();
    if (!next || !*next) break;  // the end, or a listing error: what was read stands
    const vok_os::fs::Entry& entry = **next;
    bool folder_entry = entry.type == EntryType::folder;
    if (entry.type == EntryType::link || entry.type == EntryType::unknown) {
      const auto target =  // follows a link to a folder
          vok_os::fs::entry_type_at(*opened, entry.name.data(), vok_os::fs::Links::followed);
      folder_entry = target && *target == EntryType::folder;
    }
    if (!folder_entry) continue;
    const std::string name(entry.name);
    if (scope == SkillScope::Project && leads_out_of_project(folder, name)) {
      vok_os::log::warn(kLogTarget,
                        fmt::format("project skill `{}` skipped: it leads outside the project",
                                    vok_core::text::lossy_utf8((folder / name).native())));
      outside.push_back(vok_core::text::lossy_utf8(name));
      continue;
    }
    if (auto skill = skill_at(*opened, name, folder / name, scope))
      found.push_back(std::move(*skill));
  }
  std::ranges::stable_sort(found, {}, &Skill::name);
  return found;
}

std::string_view string_member(const json::Value& output, std::string_view key) {
  if (!output.is_object()) return {};
  const auto it = output.find(key);
  if (it == output.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

VOK_JSON_CODEC_FROM(SkillScope, kSkillScope)

namespace detail {

namespace {

// The text of an open SKILL.md: a regular file of at most kMaxSkillFile bytes of UTF-8. The
// buffer is sized by the file's length (one byte more, to see it end) and grows to the
// bound only when the file grew meanwhile.
vok_os::IoResult<std::string> read_open_skill_md(const vok_os::fs::File& file) {
  const struct stat status = VOK_TRY(file.status());
  if (!S_ISREG(status.st_mode))
    return std::unexpected(IoError(IoErrorKind::invalid_input, "not a regular file"));
  const std::size_t first =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)),
                            kMaxSkillFile) +
      1;
  std::string text(first, '\0');
  std::size_t got = VOK_TRY(vok_runtime::detail::read_up_to(file, text.data(), text.size()));
  if (got == first && first < kMaxSkillFile + 1) {
    text.resize(kMaxSkillFile + 1);
    got += VOK_TRY(vok_runtime::detail::read_up_to(file, text.data() + got, text.size() - got));
  }
  text.resize(got);
  if (text.size() > kMaxSkillFile)
    return std::unexpected(IoError(IoErrorKind::invalid_data,
                                   fmt::format("SKILL.md is over {} bytes", kMaxSkillFile)));
  if (!vok_core::text::valid_utf8(text))
    return std::unexpected(
        IoError(IoErrorKind::invalid_data, "stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

vok_os::IoResult<std::string> read_skill_md(const fs::path& folder) {
  const vok_os::fs::File file =
      VOK_TRY(vok_os::fs::File::open(folder / "SKILL.md", O_RDONLY | O_NONBLOCK));
  return read_open_skill_md(file);
}

vok_os::IoResult<std::string> read_skill_md_at(const File& dir, const std::string& entry) {
  const std::string relative = entry + "/SKILL.md";
  const File file = VOK_TRY(vok_os::fs::open_at(dir, relative.c_str(), O_RDONLY | O_NONBLOCK, 0,
                                                vok_os::fs::Links::followed));
  return read_open_skill_md(file);
}

}  // namespace detail

bool skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

SkillDirs dirs(const engine::Engine& engine, std::string_view project) {
  SkillDirs folders;
  const vok_store::Store& store = *engine.store();
  if (auto workspace = workspace::workspace_dir(store, project))
    folders.emplace_back(*workspace / ".agents" / "skills", SkillScope::Project);
  folders.emplace_back(store.root() / "skills", SkillScope::Store);
  if (auto installed = packages::directories(engine)) {
    for (auto& [id, folder] : *installed)
      folders.emplace_back(std::move(folder), SkillScope::Store);
  } else {
    vok_os::log::warn(kLogTarget, "Installed skill packages could not be read",
                      {{"error", installed.error().message()}});
  }
  for (const auto& folder : engine.skill_dirs()) folders.emplace_back(folder, SkillScope::Builtin);
  return folders;
}

Discovery discover(const SkillDirs& folders) {
  std::vector<std::vector<Skill>> per_folder;
  per_folder.reserve(folders.size());
  std::set<std::string, std::less<>> elsewhere;  // names of skills outside the project
  std::vector<std::string> outside;
  for (const auto& [folder, scope] : folders) {
    per_folder.push_back(skills_in(folder, scope, outside));
    if (scope != SkillScope::Project)
      for (const auto& skill : per_folder.back()) elsewhere.insert(skill.name);
  }

  Discovery found;
  std::set<std::string, std::less<>> taken;
  std::set<std::string> held_back;
  for (auto& skills : per_folder) {
    for (auto& skill : skills) {
      if (skill.scope == SkillScope::Project && elsewhere.contains(skill.name)) {
        vok_os::log::warn(
            kLogTarget,
            fmt::format("project skill `{}` held back: a store, package or built-in skill is "
                        "named {}",
                        vok_core::text::lossy_utf8(skill.path.native()), skill.name));
        held_back.insert(skill.name);
        continue;
      }
      if (!taken.insert(skill.name).second) continue;
      found.skills.push_back(std::move(skill));
    }
  }
  found.held_back.assign(held_back.begin(), held_back.end());
  std::ranges::sort(outside);
  found.outside = std::move(outside);
  return found;
}

std::vector<Skill> allowed(const std::vector<Skill>& skills, std::span<const std::string> names) {
  const bool every = std::ranges::find(names, "*") != names.end();
  std::vector<Skill> permitted;
  for (const auto& skill : skills)
    if (every || std::ranges::find(names, skill.name) != names.end()) permitted.push_back(skill);
  return permitted;
}

std::optional<Catalog> catalog(const std::vector<Skill>& skills, std::uint32_t share,
                               std::span<const std::string> held_back,
                               std::span<const std::string> outside) {
  if (skills.empty()) return std::nullopt;
  Catalog shown;
  shown.text = fmt::format(
      "Instructions for kinds of work. When the task is one of these, call {} with its name "
      "first and follow what it says.\n",
      kReadAction);
  // Tokens are estimated from characters, so the text's count is kept as it grows.
  std::uint64_t chars = vok_model::count_chars(shown.text);
  for (const auto& skill : skills) {
    const std::string line =
        fmt::format("- {}: {}\n", skill.name, clip(skill.description, kCatalogDescription));
    const std::uint64_t line_chars = vok_model::count_chars(line);
    const std::uint64_t tokens = std::uint64_t{vok_model::estimate_tokens_for_chars(chars)} +
                                 vok_model::estimate_tokens_for_chars(line_chars);
    if (shown.listed > 0 && tokens > share) break;
    shown.text += line;
    chars += line_chars;
    ++shown.listed;
  }
  shown.left_out = static_cast<std::uint32_t>(skills.size() - shown.listed);
  if (shown.left_out > 0)
    shown.text += fmt::format("({} more; {} with any name, or an unknown one to list them all.)\n",
                              shown.left_out, kReadAction);
  if (!held_back.empty()) {
    const std::size_t named = std::min(held_back.size(), kHeldBackNamed);
    std::string names = fmt::format("{}", fmt::join(held_back.first(named), ", "));
    if (held_back.size() > named) names += fmt::format(", and {} more", held_back.size() - named);
    shown.text += fmt::format(
        "(Project skills not offered because an installed or built-in skill has the same "
        "name: {}.)\n",
        names);
  }
  if (!outside.empty()) {
    const std::size_t named = std::min(outside.size(), kHeldBackNamed);
    std::string names = fmt::format("{}", fmt::join(outside.first(named), ", "));
    if (outside.size() > named) names += fmt::format(", and {} more", outside.size() - named);
    shown.text += fmt::format(
        "(Project skill folders not offered because they lead outside the project: {}.)\n", names);
  }
  shown.text.resize(vok_core::text::trim_end_white_space(shown.text).size());
  return shown;
}

distill::Distiller distiller() {
  return [](std::string_view action,
            const json::Value& output) -> std::optional<distill::Distilled> {
    if (action == kReadAction) {
      std::string text = fmt::format("skill {}:\n{}", string_member(output, "skill"),
                                     string_member(output, "instructions"));
      if (const auto clipped = string_member(output, "clipped"); !clipped.empty())
        text += fmt::format("\n(clipped: {})", clipped);
      if (output.is_object()) {
        const auto files = output.find("files");
        if (files != output.end() && files->is_array() && !files->empty()) {
          std::vector<std::string_view> names;
          for (const auto& item : *files)
            if (item.is_string()) names.push_back(item.get_ref<const std::string&>());
          text += fmt::format("\nFiles ({} reads one): {}", kFileAction, fmt::join(names, ", "));
        }
      }
      return distill::Distilled{std::move(text), {std::string(string_member(output, "skill"))}};
    }
    if (action == kFileAction) {
      return distill::Distilled{
          fmt::format("{} of skill {}:\n{}", string_member(output, "path"),
                      string_member(output, "skill"), string_member(output, "text")),
          {std::string(string_member(output, "path"))}};
    }
    return std::nullopt;
  };
}

}  // namespace vok_runtime::skills
