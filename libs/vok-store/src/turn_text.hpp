// The stored text length of a conversation turn (after scrubbing): the byte lengths of its
// `input` and `answer` members, each counted only when it is a JSON string.
#pragma once

#include <cstdint>

#include "vok_core/json/doc.hpp"

namespace vok_store {

std::int64_t turn_text_len(const vok_core::json::Value& turn);

}  // namespace vok_store
