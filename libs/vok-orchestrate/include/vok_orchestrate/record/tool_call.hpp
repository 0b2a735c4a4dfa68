// The records of a task's tool calls and of the artifacts it was given and produced.
//
// ToolCallRecord JSON, all seven keys always, in this order: id, action, ok (null while the
// call has no outcome), summary, invocation, duration_ms (null when unknown), reused. `id` and
// `action` are required; arrays need at least id, action and ok ("struct ToolCallRecord with
// 7 elements").
//
// ArtifactRef JSON: {"id":…,"name":…,"kind":…}, all three required.
//
// A task keeps its 50 most recent tool-call records: `record_call` cuts the list as it
// appends; `record_reused` appends without cutting (the next `record_call` cuts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_core::artifact {
struct Artifact;
}  // namespace vok_core::artifact

namespace vok_orchestrate::record {

inline constexpr std::size_t kMaxToolCalls = 50;
inline constexpr std::size_t kSummaryChars = 300;

struct ToolCallRecord {
  std::string id{};  // empty for a reused call
  std::string action{};
  std::optional<bool> ok{};
  std::string summary{};
  std::string invocation{};
  std::optional<std::int64_t> duration_ms{};
  bool reused = false;

  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};
VOK_JSON_CODEC(ToolCallRecord);

struct ArtifactRef {
  std::string id;
  std::string name;
  std::string kind;

  // The reference of a stored artifact: its id, name and kind tag.
  static ArtifactRef of(const vok_core::artifact::Artifact& artifact);

  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};
VOK_JSON_CODEC(ArtifactRef);

// The clip of display texts (text.hpp), named here for the records' own callers.
using vok_orchestrate::clip;

// A call began: a started record is appended and the list cut to the 50 most recent.
void record_call(std::vector<ToolCallRecord>& calls, std::string_view id, std::string_view action);
// A call's result: the newest record with this id is completed (its summary clipped to 300
// characters). Whether one matched.
bool record_result(std::vector<ToolCallRecord>& calls, std::string_view id, bool ok,
                   std::string_view summary, std::string_view invocation,
                   std::optional<std::int64_t> duration_ms);
// A call answered from an earlier identical one: a finished, reused record is appended.
void record_reused(std::vector<ToolCallRecord>& calls, std::string_view action,
                   std::string_view reused_text);

}  // namespace vok_orchestrate::record
