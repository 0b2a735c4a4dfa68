// The Terminal messages: a paired client opens a shell Terminal in a project, reads its
// output, types into it, resizes it and ends it. A Terminal is named by its handle and the
// generation of its current run; output positions are byte offsets in the run's whole output,
// carried as DecimalString in answers and as texts of digits in requests (the routes read
// them). Conventions: basics.hpp.
//
// JSON (camelCase, in this order):
//   TerminalOpenRequest "projectId", "computer" (optional), "cols", "rows", "copyLargeProject"
//   TerminalOpenResponse "handle", "generation", "cwd", "history", "cursor", "ended",
//     "reattached", "project", "computer"
//   TerminalReadRequest "handle", "generation", "after"
//   TerminalReadResponse "generation", "data", "base", "cursor", "gap", "ended"
//   TerminalWriteRequest "handle", "generation", "sequence", "data"
//   TerminalResizeRequest "handle", "generation", "cols", "rows"
//   TerminalEndRequest "handle", "generation"
//   TerminalOperationResponse "accepted"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_protocol/decimal_string.hpp"
#include "vok_protocol/snapshots.hpp"

namespace vok_protocol {

// The most bytes one write takes, and the output a Terminal keeps for a reader.
inline constexpr std::size_t kTerminalWriteBytes = 16384;
inline constexpr std::size_t kTerminalReplayBytes = 262144;

struct TerminalOpenRequest {
  std::string project_id;               // "projectId"
  std::optional<std::string> computer;  // the computer to open it on, when the client names one
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool copy_large_project = false;  // "copyLargeProject"
  friend bool operator==(const TerminalOpenRequest&, const TerminalOpenRequest&) = default;
};

struct TerminalOpenResponse {
  std::string handle;
  std::string generation;
  std::string cwd;
  std::string history;
  DecimalString cursor;  // the position just after `history`
  bool ended = false;
  bool reattached = false;
  ProjectSummary project;
  std::string computer;
  friend bool operator==(const TerminalOpenResponse&, const TerminalOpenResponse&) = default;
};

struct TerminalReadRequest {
  std::string handle;
  std::string generation;
  std::string after;  // decimal digits
  friend bool operator==(const TerminalReadRequest&, const TerminalReadRequest&) = default;
};

struct TerminalReadResponse {
  std::string generation;
  std::string data;
  DecimalString base;
  DecimalString cursor;
  bool gap = false;
  bool ended = false;
  friend bool operator==(const TerminalReadResponse&, const TerminalReadResponse&) = default;
};

struct TerminalWriteRequest {
  std::string handle;
  std::string generation;
  std::string sequence;  // decimal digits
  std::string data;
  friend bool operator==(const TerminalWriteRequest&, const TerminalWriteRequest&) = default;
};

struct TerminalResizeRequest {
  std::string handle;
  std::string generation;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalResizeRequest&, const TerminalResizeRequest&) = default;
};

struct TerminalEndRequest {
  std::string handle;
  std::string generation;
  friend bool operator==(const TerminalEndRequest&, const TerminalEndRequest&) = default;
};

struct TerminalOperationResponse {
  bool accepted = false;
  friend bool operator==(const TerminalOperationResponse&,
                         const TerminalOperationResponse&) = default;
};

VOK_JSON_CODEC(TerminalOpenRequest);
VOK_JSON_CODEC(TerminalOpenResponse);
VOK_JSON_CODEC(TerminalReadRequest);
VOK_JSON_CODEC(TerminalReadResponse);
VOK_JSON_CODEC(TerminalWriteRequest);
VOK_JSON_CODEC(TerminalResizeRequest);
VOK_JSON_CODEC(TerminalEndRequest);
VOK_JSON_CODEC(TerminalOperationResponse);

}  // namespace vok_protocol
