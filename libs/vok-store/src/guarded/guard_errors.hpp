// The two refusals every guarded write path gives: a record or blob that is not what the
// write expected (ImmutableConflict), and one over its byte limit (RecordTooLarge).
#pragma once

#include "vok_store/error.hpp"

namespace vok_store {

inline StoreError conflict() {
  return StoreError(StoreError::ImmutableConflict{});
}
inline StoreError too_large() {
  return StoreError(StoreError::RecordTooLarge{});
}

}  // namespace vok_store
