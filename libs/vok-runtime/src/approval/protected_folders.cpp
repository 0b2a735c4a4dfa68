// The protected dot-folders (protected_folders.hpp).
#include "vok_runtime/approval/protected_folders.hpp"

#include <algorithm>

#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_runtime::approval {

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

bool writes_protected(std::string_view action, const vok_core::json::Value& input) {
  if (action != "files.write" && action != "files.edit") return false;
  if (!input.is_object()) return false;
  const auto path = input.find("path");
  return path != input.end() && path->is_string() &&
         in_protected_folder(path->get_ref<const std::string&>());
}

}  // namespace vok_runtime::approval
