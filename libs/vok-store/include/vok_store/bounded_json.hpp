// Bounded JSON: compact JSON text of a value that must stay within a byte limit. The text
// is streamed into a BoundedWriter, so an oversized value stops at the limit instead of
// being built whole; any failure, the refusal at the limit included, is RecordTooLarge
// ("record exceeds its read limit"). Records are written in their ordinary JSON form, the
// same keys in the same order as everywhere else.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

// Limits: one value, invocation or artifact; a whole publication text.
inline constexpr std::size_t kBoundedValueLimit = 131072;
inline constexpr std::size_t kBoundedPublicationLimit = 1048576;

// The publication text of an output publication, written as one JSON array of four
// elements: [scope, completed invocation JSON text, [output texts], [[a, b, c], ...]].
struct PublicationText {
  std::string scope;
  std::string invocation;
  std::vector<std::string> outputs;
  std::vector<std::array<std::string, 3>> records;
};

StoreResult<std::string> bounded_json(const vok_core::json::Value& value);
StoreResult<std::string> bounded_json(const vok_core::Invocation& invocation);
StoreResult<std::string> bounded_json(const vok_core::Artifact& artifact);
StoreResult<std::string> bounded_json(const PublicationText& publication);

}  // namespace vok_store
