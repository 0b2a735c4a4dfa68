// The protected dot-folders (protected_folders.hpp).
#include "vok_runtime/approval/protected_folders.hpp"

#include <algorithm>

#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/fs/contained_path.hpp"

namespace vok_runtime::approval {

// Tells whether a file-changing call would land in a protected folder. in_protected_folder()
// judges the path text one component at a time, splitting at both slash kinds and ignoring ASCII
// case, while change_target() resolves the path below the workspace root. writes_protected() joins
// the two checks, so that a harmless-looking path whose resolved target is protected still counts.
bool in_protected_folder(std::string_view path) {
  path = vok_core::text::trim_white_space(path);
  while (!path.empty()) {
    const auto end = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, end);
    if (std::ranges::any_of(kProtectedFolders, [&](std::string_view name) {
          return vok_core::text::equals_ignore_ascii_case(part, name);
        }))
      return true;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return false;
}

bool changes_file(std::string_view action) {
  return action == "files.write" || action == "files.edit";
}

namespace {

// Null unless the action changes a file and its input is an object with a string path. The pointer
// leads into the input, so the input must outlive it unchanged.
const std::string* path_text(std::string_view action, const vok_core::json::Value& input) {
  if (!changes_file(action) || !input.is_object()) return nullptr;
  const auto path = input.find("path");
  return path != input.end() && path->is_string() ? path->get_ptr<const std::string*>() : nullptr;
}

template <typename Names>
std::string joined(const Names& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

}  // namespace

std::optional<std::string> change_target(std::string_view action,
                                         const vok_core::json::Value& input,
                                         const std::filesystem::path& root) {
  const std::string* path = path_text(action, input);
  if (!path) return std::nullopt;
  // The files tool reads the path with its white space trimmed; so is it judged.
  const auto names = vok_os::fs::reached_below(root, vok_core::text::trim_white_space(*path));
  if (!names) return std::nullopt;
  return joined(*names);
}

std::optional<std::string> linked_target(std::string_view action,
                                         const vok_core::json::Value& input,
                                         const std::filesystem::path& root) {
  auto target = change_target(action, input, root);
  if (!target) return std::nullopt;
  // A target exists only for a path whose text reads as plain names.
  const auto names =
      vok_os::fs::contained_names(vok_core::text::trim_white_space(*path_text(action, input)));
  if (names && joined(*names) == *target) return std::nullopt;
  return target;
}

bool writes_protected(std::string_view action, const vok_core::json::Value& input,
                      const std::filesystem::path* root) {
  const std::string* path = path_text(action, input);
  if (!path) return false;
  // The text check comes first because it needs neither a root nor the file system; without a root
  // it is the whole answer.
  if (in_protected_folder(*path)) return true;
  if (!root) return false;
  const auto target = change_target(action, input, *root);
  return target && in_protected_folder(*target);
}

}  // namespace vok_runtime::approval
