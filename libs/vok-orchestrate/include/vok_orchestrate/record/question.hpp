// The approval question a task waits on, and the answers a task remembers.
//
// Question JSON: id, request (the ApprovalRequest object), asked_ms, then answer only when
// set. Decision JSON: key, decision, attempt, carry, always all four (an absent `carry` reads
// as false).
//
// A decision is remembered under `Decision::key_of(action, input)`: the first 32 hex digits
// of the BLAKE3 hash of the action's bytes, a line feed and the compact JSON text of the
// input, keys in the order the value holds them. Nothing is normalised: {"a":1,"b":2} and
// {"b":2,"a":1} give two keys, 1 and 1.0 too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_orchestrate::record {

using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

struct Question {
  std::string id;  // "q-" and 8 lower-case hex digits
  ApprovalRequest request;
  std::uint64_t asked_ms = 0;
  std::optional<ApprovalDecision> answer{};

  // A new, unanswered question about `request`, with a fresh id.
  static Question ask(ApprovalRequest request, std::uint64_t asked_ms);

  friend bool operator==(const Question&, const Question&) = default;
};
VOK_JSON_CODEC(Question);

struct Decision {
  std::string key;  // key_of(action, input): 32 lower-case hex digits
  ApprovalDecision decision = ApprovalDecision::Deny;
  std::uint32_t attempt = 0;  // the task's attempts when it was remembered
  bool carry = false;         // reused without asking on the task's next run

  static std::string key_of(std::string_view action, const vok_core::json::Value& input);

  friend bool operator==(const Decision&, const Decision&) = default;
};
VOK_JSON_CODEC(Decision);

}  // namespace vok_orchestrate::record
