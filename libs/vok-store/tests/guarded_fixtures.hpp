// What the tests of guarded writes and of output publication both check against.
#pragma once

#include <string>

#include "vok_store/error.hpp"

namespace vok_store::fixtures {

inline const std::string kTooLarge = "record exceeds its read limit";
inline const std::string kConflict = "immutable record conflicts with existing data";

template <class T>
std::string error_text(const StoreResult<T>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

}  // namespace vok_store::fixtures
