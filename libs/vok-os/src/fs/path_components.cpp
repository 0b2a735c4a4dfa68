// Splitting a path into components for path comparisons.
#include "fs/path_components.hpp"

namespace vok_os::fs::detail {

// Cuts the path at each slash into views of the caller's bytes, which must outlive the result.
// "/a//./b/" gives the root, "a" and "b", while "./a" keeps its leading dot. Nothing is resolved
// on disk, so "a/../b" stays three components.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Component::root, path.substr(0, 1)});
    i = 1;
  }
  bool first = out.empty();
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      if (first) out.push_back({Component::current, part});
    } else if (part == "..") {
      out.push_back({Component::parent, part});
    } else if (!part.empty()) {
      out.push_back({Component::normal, part});
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return out;
}

}  // namespace vok_os::fs::detail
