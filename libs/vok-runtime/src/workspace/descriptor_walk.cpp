// The component-by-component descriptor walk below a workspace folder.
#include "descriptor_walk.hpp"

#include <fcntl.h>

#include "vok_core/result.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/dir.hpp"

namespace vok_runtime::workspace::detail {

namespace {

using vok_os::fs::File;

}  // namespace

// A refused path gives the same empty list as a path without names, so a caller must test for
// empty before using the last name.
std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names;
  if (const auto plain = vok_os::fs::contained_names(path))
    names.assign(plain->begin(), plain->end());
  return names;
}

vok_os::IoResult<File> open_parent(const std::filesystem::path& root,
                                   const std::vector<std::string>& names, bool create) {
  // O_NOFOLLOW makes a link at `root` itself an error, so callers pass a canonical path.
  File current = VOK_TRY(File::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (names.empty()) return current;
  // Stops before the last name, which is the caller's to open. For src, a, b.txt it opens src,
  // then a inside it, and returns a.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const char* name = names[i].c_str();
    current = VOK_TRY(create ? vok_os::fs::open_or_make_folder_at(current, name)
                             : vok_os::fs::open_folder_at(current, name));
  }
  return current;
}

}  // namespace vok_runtime::workspace::detail
