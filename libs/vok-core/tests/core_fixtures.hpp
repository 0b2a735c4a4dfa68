// Helpers more than one of the core's test files needs (a namespace of their own, since the
// tests say `using namespace vok_core` and GoogleTest has a `testing` of its own).
#pragma once

#include <string>

namespace vok_core::fixtures {

// A JSON text of `depth` arrays, each nested in the one before: "[[[]]]" for 3.
inline std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace vok_core::fixtures
