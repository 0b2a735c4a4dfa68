// Paths split into components the way path comparisons need them: repeated slashes and
// "." components are dropped, except a "." at the very start of a relative path; ".." is
// kept; a leading "/" is a root component of its own.
#pragma once

#include <string_view>
#include <vector>

namespace vok_os::fs::detail {

struct Component {
  enum Kind { root, current, parent, normal } kind;
  std::string_view name;  // the bytes of the component
  friend bool operator==(const Component&, const Component&) = default;
};

std::vector<Component> components(std::string_view path);

}  // namespace vok_os::fs::detail
