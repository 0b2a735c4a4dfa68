// MessageRecord: one message an agent was sent (store kind "orch_message", scope the project,
// id "{at_ms}-{32 hex digits}"), kept for the exchange views. Never changed once stored.
//
// JSON, keys in this order: from, to, task (null when none), at_ms, text (with credentials
// replaced and clipped to 1000 characters; left out when empty). Reading: `from`, `to` and
// `at_ms` are required, a missing `text` reads as empty, other keys are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::record {

inline constexpr std::string_view kMessageKind = "orch_message";

struct MessageRecord {
  std::string from;
  std::string to;
  std::optional<std::string> task;  // the sender's task
  std::uint64_t at_ms = 0;
  std::string text;

  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};
VOK_JSON_CODEC(MessageRecord);

}  // namespace vok_orchestrate::record
