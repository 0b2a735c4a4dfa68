// The project instruction block: reading the instruction file and the folders below the
// project without following links, cutting the text into heading sections, and choosing the
// sections that fit the token share.
#include "vok_runtime/rules/instructions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fd_io.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_runtime/rules/terms.hpp"

namespace vok_runtime::rules {

namespace {

namespace text = vok_core::text;
using vok_os::fs::EntryType;
using vok_os::fs::File;

constexpr std::size_t kInstructionReadLimit = 65536;
constexpr std::size_t kNestedEntryLimit = 4000;
constexpr std::size_t kNestedListed = 12;
constexpr std::size_t kTitleChars = 48;
constexpr std::size_t kNotShownListed = 12;
constexpr std::uint32_t kInstructionOverhead = 170;

constexpr std::array<std::string_view, 7> kNeverSearched = {
    "node_modules", "target", "dist", "build", "vendor", "venv", "__pycache__"};

bool never_searched(std::string_view name) {
  return name.starts_with('.') ||
         std::find(kNeverSearched.begin(), kNeverSearched.end(), name) != kNeverSearched.end();
}

// One plain file name holding no backslash either (a folder separator elsewhere).
bool usable_name(std::string_view name) {
  return vok_os::fs::plain_name(name) && name.find('\\') == std::string_view::npos;
}

// The entry `name` of the folder `dir` when it is a regular file itself (a link is not).
bool regular_file_at(const File& dir, const std::string& name) {
  const auto type = vok_os::fs::entry_type_at(dir, name.c_str());
  return type && *type == EntryType::file;
}

// The first 64 KiB of the regular file `name` in `dir` as text; none when it is not a
// regular file, cannot be read or is blank.
std::optional<std::string> read_instruction_file(const File& dir, const std::string& name) {
  if (!regular_file_at(dir, name)) return std::nullopt;
  // O_NONBLOCK: a file swapped for a pipe after the check cannot stall the open.
  auto file = vok_os::fs::open_at(dir, name.c_str(), O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  const auto st = file->status();
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  std::string bytes(kInstructionReadLimit, '\0');
  auto read = detail::read_up_to(*file, bytes.data(), bytes.size());
  if (!read) return std::nullopt;
  bytes.resize(*read);
  std::string out = text::lossy_utf8(bytes);
  if (text::trim_white_space(out).empty()) return std::nullopt;
  return out;
}

// The folder `name` of the open folder `dir`, not through a link; invalid when it cannot be
// opened.
File folder_at(const File& dir, const std::string& name) {
  auto opened = vok_os::fs::open_folder_at(dir, name.c_str());
  return opened ? std::move(*opened) : File();
}

// The path of the first of `names` that is a regular file in the open folder `folder`
// (reached from the root through `components`), relative to the root with "/" between
// its parts; none when no name is one.
std::optional<std::string> instruction_file_in(const File& folder,
                                               std::span<const std::string> components,
                                               std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (!regular_file_at(folder, name)) continue;
    std::string path;
    for (const std::string& c : components) path += text::lossy_utf8(c) + "/";
    path += name;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  return std::nullopt;
}

// Lists the open folder `folder`, appending its sub-folders that the search enters to
// `into`. False when the entry limit was passed: the walk ends there. A listing that fails
// ends the folder's entries where it failed.
bool list_folders(const File& folder, std::size_t& entries, std::vector<std::string>& into) {
  vok_os::fs::Listing listing(folder);
  while (true) {
    const auto next = listing.next();
    if (!next || !*next) return true;
    const vok_os::fs::Entry& entry = **next;
    if (++entries > kNestedEntryLimit) return false;
    bool is_folder = entry.type == EntryType::folder;
    if (entry.type == EntryType::unknown) {
      const auto type = vok_os::fs::entry_type_at(folder, entry.name.data());
      is_folder = type && *type == EntryType::folder;
    }
    if (!is_folder || never_searched(entry.name)) continue;
    into.emplace_back(entry.name);
  }
}

// Paths (relative to the root, "/"-separated) of the instruction files in the folders one
// and two levels below `root`, one per folder, in byte order, at most 12. Breadth first:
// the root is listed, then each folder of the first level is searched and listed, then
// each folder of the second level is searched (not listed). Every listed entry counts
// toward the limit; the walk ends at the first entry past it. Every folder is opened from
// its parent without following a link; the second level's folders are opened from their
// parent, which is opened once for all of them.
std::vector<std::string> nested_files(const File& root, std::span<const std::string> names) {
  std::vector<std::string> found;
  std::size_t entries = 0;
  std::vector<std::string> first_level;
  if (!list_folders(root, entries, first_level)) return found;
  // Each first-level folder with the second-level folders found in it.
  std::vector<std::pair<std::string, std::vector<std::string>>> second_level;
  bool ended = false;
  for (std::string& parent : first_level) {
    const File folder = folder_at(root, parent);
    if (!folder.is_open()) continue;  // a folder that cannot be opened is passed over
    const std::array<std::string, 1> components{parent};
    if (auto path = instruction_file_in(folder, components, names))
      found.push_back(std::move(*path));
    std::vector<std::string> children;
    ended = !list_folders(folder, entries, children);
    second_level.emplace_back(std::move(parent), std::move(children));
    if (ended) break;
  }
  if (!ended) {
    for (const auto& [parent, children] : second_level) {
      if (children.empty()) continue;
      const File folder = folder_at(root, parent);
      if (!folder.is_open()) continue;
      for (const std::string& child : children) {
        const File inner = folder_at(folder, child);
        if (!inner.is_open()) continue;
        const std::array<std::string, 2> components{parent, child};
        if (auto path = instruction_file_in(inner, components, names))
          found.push_back(std::move(*path));
      }
    }
  }
  std::sort(found.begin(), found.end());
  if (found.size() > kNestedListed) found.resize(kNestedListed);
  return found;
}

// The lines of a text as Rust's `str::lines` gives them: split at "\n", a "\r" before the
// break dropped, no empty line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    std::string_view line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    s.remove_prefix(nl + 1);
  }
  return out;
}

// The title of a heading line, or none when the line is not a heading.
std::optional<std::string_view> heading_title(std::string_view trimmed) {
  std::size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= trimmed.size() || trimmed[hashes] != ' ')
    return std::nullopt;
  return text::trim_white_space(trimmed.substr(hashes + 1));
}

// A title's first 48 characters, as refs and the not-shown list give it.
std::string title_prefix(std::string_view title) {
  return std::string(text::first_chars(title, kTitleChars));
}

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<Section> sections(std::string_view source) {
  std::vector<Section> out(1);  // the part before the first heading
  bool fenced = false;
  for (const std::string_view line : lines_of(source)) {
    const std::string_view trimmed = text::trim_start_white_space(line);
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) fenced = !fenced;
    if (!fenced) {
      if (auto title = heading_title(trimmed)) out.push_back(Section{std::string(*title), {}});
    }
    out.back().body.append(line).push_back('\n');
  }
  std::erase_if(out, [](const Section& s) {
    return s.title.empty() && text::trim_white_space(s.body).empty();
  });
  return out;
}

std::optional<ProjectInstructions> project_instructions(const std::filesystem::path& root,
                                                        std::span<const std::string> names,
                                                        std::string_view task,
                                                        std::uint32_t share) {
  std::vector<std::string> usable;
  for (const std::string& configured : names) {
    const std::string_view name = text::trim_white_space(configured);
    if (usable_name(name)) usable.emplace_back(name);
  }
  if (usable.empty()) return std::nullopt;

  // The project folder itself may be reached through a link; nothing below it is.
  const auto root_dir = File::open(root, O_RDONLY | O_DIRECTORY);
  if (!root_dir) return std::nullopt;

  std::optional<std::string> main_text;
  std::string file_name = usable.front();
  for (const std::string& name : usable) {
    if ((main_text = read_instruction_file(*root_dir, name))) {
      file_name = name;
      break;
    }
  }
  const std::vector<std::string> nested = nested_files(*root_dir, usable);
  std::string note;
  if (!nested.empty()) {
    note = fmt::format(
        "Folders with their own {}: {}. Read the one for a folder before you change files in it.",
        file_name, joined(nested, ", "));
  }
  if (!main_text && note.empty()) return std::nullopt;
  if (!main_text) return ProjectInstructions{note, {}, 0};

  const std::vector<Section> parts = sections(*main_text);
  const std::string intro = fmt::format(
      "From the project's own file {} (written for this project, not by VOK). Follow it where "
      "it applies to this task; the person's request comes first.\n",
      file_name);
  const std::uint64_t overhead = std::uint64_t{vok_model::estimate_tokens(intro)} +
                                 (note.empty() ? 0 : vok_model::estimate_tokens(note)) +
                                 kInstructionOverhead;
  const std::uint64_t budget =
      std::max<std::uint64_t>(share > overhead ? share - overhead : 0, share / 4);

  // Priority: the first section, then the others by their overlap with the task, most
  // shared terms first, ties in document order.
  const TermSet task_terms = terms(task);
  std::vector<std::uint64_t> tokens(parts.size());
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (overlap, index)
  for (std::size_t i = 0; i < parts.size(); ++i) {
    tokens[i] = vok_model::estimate_tokens(parts[i].body);
    if (i == 0) continue;
    order.emplace_back(static_cast<std::size_t>(shared_terms(parts[i].body, task_terms)), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<bool> picked(parts.size(), false);
  std::uint64_t total = 0;
  if (!parts.empty()) {
    picked[0] = true;
    total = std::min(tokens[0], budget);
  }
  for (const auto& [overlap, i] : order) {
    if (total + tokens[i] > budget) continue;
    picked[i] = true;
    total += tokens[i];
  }

  ProjectInstructions out;
  std::string block = intro;
  std::vector<std::string> not_shown;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Section& s = parts[i];
    if (!picked[i]) {
      not_shown.push_back(title_prefix(s.title));
      continue;
    }
    std::string_view body = s.body;
    if (tokens[i] > budget) body = text::first_chars(body, budget * 4);
    block += "\n";
    block += text::trim_end_white_space(body);
    block += "\n";
    out.refs.push_back(vok_core::rules::RuleRef{
        file_name, 0, s.title.empty() ? std::string("intro") : title_prefix(s.title)});
  }
  if (!not_shown.empty()) {
    out.omitted = not_shown.size();
    std::string suffix;
    if (not_shown.size() > kNotShownListed) {
      suffix = fmt::format(" and {} more", not_shown.size() - kNotShownListed);
      not_shown.resize(kNotShownListed);
    }
    block += fmt::format("\nNot shown here (read {} for them): {}{}.\n", file_name,
                         joined(not_shown, "; "), suffix);
  }
  if (!note.empty()) block += "\n" + note;
  out.text = std::string(text::trim_white_space(block));
  return out;
}

}  // namespace vok_runtime::rules
