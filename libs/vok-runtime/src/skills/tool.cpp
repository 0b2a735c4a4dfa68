// The skills tool: its two action descriptors, reading a skill's instructions with the list
// of its files, and reading one file inside a skill's folder.
#include "vok_runtime/skills/tool.hpp"
#include "vok_tools/action_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fd_io.hpp"
#include "skills/skill_md.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_runtime/skills/front_matter.hpp"

namespace vok_runtime::skills {

namespace {

namespace fs = std::filesystem;
using vok_core::action::Reuse;
using vok_core::action::RiskTier;
using vok_os::fs::File;
using vok_tools::ActionDescriptor;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;
using vok_tools::Value;

// Bounds of the file listing. A skill folder is outside content (a project's skills come
// with a cloned repository): a huge tree, or links to folders that fan out (two links to one
// folder in each of ten folders are a thousand paths) or lead to a large folder elsewhere,
// would make every skills.read walk without end in time and memory. So the walk reads at most
// kListingEntries entries, and descends at most kListingDepth folders, each holding an open
// descriptor. It takes each folder's entries in byte order and passes over what cannot come
// before the last of the kMaxListed paths it keeps, so `files` is the first kMaxListed of the
// whole tree unless that walk alone reads more than kListingEntries entries; then it is the
// first of what was read.
constexpr std::size_t kListingEntries = 65536;
constexpr std::size_t kListingDepth = 16;

AdapterError tool_error(std::string text) {
  return AdapterError::Tool{std::move(text)};
}

Value string_schema(std::initializer_list<std::string_view> names) {
  Value properties = Value::object();
  for (const auto name : names) properties[std::string(name)] = Value{{"type", "string"}};
  Value required = Value::array();
  for (const auto name : names) required.push_back(std::string(name));
  Value schema = Value::object();
  schema["type"] = "object";
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

std::vector<ActionDescriptor> skill_descriptors() {
  ActionDescriptor read =
      ActionDescriptor::create(
          std::string(kReadAction),
          "read a skill's instructions (and the files beside them) by its name", RiskTier::Read)
          .with_input_schema(string_schema({"name"}));
  read.reuse = Reuse::Stable;
  ActionDescriptor file =
      ActionDescriptor::create(std::string(kFileAction), "read a file that a skill refers to",
                               RiskTier::Read)
          .with_input_schema(string_schema({"name", "path"}));
  file.reuse = Reuse::Stable;
  return {std::move(read), std::move(file)};
}

// The input's text member, trimmed; empty when missing or not a text.
std::string trimmed_member(const Value& input, std::string_view key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
}

std::string joined_path(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// A folder by its device and inode: what a link back up leads to again.
using FolderId = std::pair<dev_t, ino_t>;

struct Walk {
  // The first paths found in byte order, at most kMaxListed.
  std::vector<std::string> first;
  // The folders from the skill's folder down to the one being listed.
  std::vector<FolderId> path;
  std::size_t examined = 0;

  bool full() const { return first.size() >= SkillsTool::kMaxListed; }
  // Whether a path of `key`, or any path that begins with it, would be kept.
  bool wants(std::string_view key) const { return !full() || key < first.back(); }
  void keep(std::string shown) {
    first.insert(std::ranges::upper_bound(first, shown), std::move(shown));
    if (first.size() > SkillsTool::kMaxListed) first.pop_back();
  }
};

// One entry of a folder being listed: its path as shown, and whether it is a folder.
struct Listed {
  std::string name;
  std::string shown;
  bool folder = false;
  // The order of the walk: the shown path, and "/" after a folder's, since every path below
  // a folder begins with that.
  std::string key;
};

// The entries of `dir` (at `relative` below the skill's folder) that are not hidden, in the
// byte order of their keys; what is read counts toward the walk's bound.
std::vector<Listed> listed_entries(const File& dir, const std::string& relative, Walk& walk) {
  auto entries = vok_os::fs::entries(dir, kListingEntries - walk.examined);
  if (!entries) return {};
  walk.examined += entries->size();
  std::vector<Listed> out;
  for (auto& [name, type] : *entries) {
    if (name.starts_with('.')) continue;
    auto kind = type;
    if (kind == vok_os::fs::EntryType::unknown) {
      const auto own = vok_os::fs::entry_type_at(dir, name.c_str());
      if (!own) continue;
      kind = *own;
    }
    if (kind == vok_os::fs::EntryType::link) {
      const auto target = vok_os::fs::entry_type_at(dir, name.c_str(), vok_os::fs::Links::followed);
      kind = target ? *target : vok_os::fs::EntryType::other;
    }
    std::string shown = vok_core::text::lossy_utf8(joined_path(relative, name));
    std::ranges::replace(shown, '\\', '/');
    const bool folder = kind == vok_os::fs::EntryType::folder;
    std::string key = folder ? shown + "/" : shown;
    out.push_back({.name = std::move(name),
                   .shown = std::move(shown),
                   .folder = folder,
                   .key = std::move(key)});
  }
  std::ranges::sort(out, {}, &Listed::key);
  return out;
}

// Lists `dir` (at `relative` below the skill's folder, `depth` folders down) into `walk`:
// hidden names left out, folders and links to folders walked in turn unless already on the
// path (a link back to a parent), everything else kept while it is among the first paths.
void list_folder(const File& dir, const std::string& relative, std::size_t depth, Walk& walk) {
  for (const Listed& entry : listed_entries(dir, relative, walk)) {
    // The entries after this one, and every path below them, come later still.
    if (!walk.wants(entry.key)) return;
    if (!entry.folder) {
      if (entry.shown != "SKILL.md") walk.keep(entry.shown);
      continue;
    }
    if (depth + 1 >= kListingDepth || walk.examined >= kListingEntries) continue;
    // Opened through the link, if it is one; `skills.file` decides what may be read.
    auto below = vok_os::fs::open_at(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                     vok_os::fs::Links::followed);
    if (!below) continue;
    const auto status = below->status();
    if (!status) continue;
    const FolderId id{status->st_dev, status->st_ino};
    if (std::ranges::find(walk.path, id) != walk.path.end()) continue;
    walk.path.push_back(id);
    list_folder(*below, joined_path(relative, entry.name), depth + 1, walk);
    walk.path.pop_back();
  }
}

// The files below the skill's folder in byte order, cut to the first kMaxListed.
std::vector<std::string> skill_files(const fs::path& folder) {
  Walk walk;
  // The skill's own folder may be reached through a link, as discovery accepts it.
  auto root = File::open(folder, O_RDONLY | O_DIRECTORY);
  if (!root) return {};
  const auto status = root->status();
  if (!status) return {};
  walk.path.emplace_back(status->st_dev, status->st_ino);
  list_folder(*root, std::string(), 0, walk);
  return std::move(walk.first);
}

vok_tools::Result<ActionOutput> read_skill(const Skill& skill) {
  auto text = detail::read_skill_md(skill.path);
  if (!text)
    return std::unexpected(tool_error(fmt::format("{}: {}", skill.name, text.error().message())));
  const std::string body = split_front_matter(*text).body;
  const std::uint64_t count = vok_model::count_chars(body);
  Value output = Value::object();
  output["skill"] = skill.name;
  output["description"] = skill.description;
  output["instructions"] =
      clip(vok_core::text::trim_white_space(body), SkillsTool::kMaxInstructions);
  output["files"] = skill_files(skill.path);
  if (count > SkillsTool::kMaxInstructions)
    output["clipped"] = fmt::format("{} of {} characters", SkillsTool::kMaxInstructions, count);
  return ActionOutput(std::move(output));
}

vok_tools::Result<ActionOutput> read_file(const Skill& skill, const Value& input) {
  const std::string path = trimmed_member(input, "path");
  const auto outside = [&] {
    return std::unexpected(tool_error(fmt::format("`{}` is outside the skill's folder", path)));
  };
  const auto reading = [&](const vok_os::IoError& error) {
    return std::unexpected(tool_error(fmt::format("reading {}: {}", path, error.message())));
  };
  const auto names = vok_os::fs::contained_names(path);
  if (path.empty() || !names) return outside();
  auto folder = vok_os::dirs::canonicalize(skill.path);
  if (!folder)
    return std::unexpected(tool_error(fmt::format("skill folder: {}", folder.error().message())));
  // Links are followed (a skill may link its files), but what they reach must be inside.
  auto resolved = vok_os::dirs::canonicalize(*folder / path);
  if (!resolved) return reading(resolved.error());
  if (!vok_os::fs::is_below(*folder, *resolved)) return outside();
  // Opened again from the folder without following any link: what was checked is read.
  auto file = vok_os::fs::open_within(*folder, *resolved);
  if (!file) return reading(file.error());
  auto status = file->status();
  if (!status) return reading(status.error());
  const auto size = static_cast<std::uint64_t>(status->st_size);
  if (size > SkillsTool::kMaxFile)
    return std::unexpected(tool_error(fmt::format("{} is {} bytes; files over {} are not read",
                                                  path, size, SkillsTool::kMaxFile)));
  std::string bytes(SkillsTool::kMaxFile, '\0');
  auto got = vok_runtime::detail::read_up_to(*file, bytes.data(), bytes.size());
  if (!got) return reading(got.error());
  bytes.resize(*got);
  if (bytes.find('\0') != std::string::npos)
    return std::unexpected(tool_error(fmt::format("{} is not text", path)));
  Value output = Value::object();
  output["skill"] = skill.name;
  output["path"] = path;
  output["text"] = vok_core::text::lossy_utf8(bytes);
  return ActionOutput(std::move(output));
}

}  // namespace

SkillsTool::SkillsTool(std::vector<Skill> skills) : skills_(std::move(skills)) {}

std::string SkillsTool::name() {
  return "skills";
}

std::vector<ActionDescriptor> SkillsTool::actions() {
  return *action_list();
}

vok_tools::ActionList SkillsTool::action_list() {
  return vok_tools::made_once([] { return skill_descriptors(); });
}

vok_tools::Result<ActionOutput> SkillsTool::run(std::string_view action, Value input,
                                                const vok_tools::RunCtx& /*ctx*/,
                                                const vok_os::sync::CancelToken& /*cancel*/) {
  const std::string name = trimmed_member(input, "name");
  const auto skill = std::ranges::find(skills_, name, &Skill::name);
  if (skill == skills_.end()) {
    std::vector<std::string_view> names;
    for (const auto& known : skills_) names.push_back(known.name);
    const std::string listed = names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
    return std::unexpected(
        tool_error(fmt::format("no skill named `{}`; the skills are: {}", name, listed)));
  }
  if (action == kReadAction) return read_skill(*skill);
  if (action == kFileAction) return read_file(*skill, input);
  return std::unexpected(tool_error(fmt::format("unknown action {}", action)));
}

}  // namespace vok_runtime::skills
