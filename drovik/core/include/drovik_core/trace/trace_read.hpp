// Reading a session trace folder back as one merged, time-ordered list of events. The
// folder holds one JSON-lines segment per writing process ("<pid>-<n>.jsonl"); they are read
// under fixed limits for the whole folder (4,096 entries, 32 MiB, 100,000 events), merged
// k-way (each segment keeps its own order), annotated with the segment and process they came
// from, checked for commands that started and never ended, optionally filtered by an event
// name prefix and cut to the last N. Problems become warnings, never failures, except the
// safety limits. Nothing is written; no lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core::trace {

struct SegmentInfo {
  std::string name;
  std::uint32_t writer_pid = 0;
  std::uint64_t events = 0;
  std::uint64_t malformed_lines = 0;
  std::uint32_t schema = 0;
};

enum class WarningKind : std::uint8_t {
  foreign_file = 0,
  unreadable_segment = 1,
  symlinked_segment = 2,
  schema_too_new = 3,
  unpaired_command = 4,
};

struct TraceWarning {
  std::string message;
  WarningKind kind;
};

struct ReadOptions {
  std::optional<std::string> event_prefix;
  std::uint64_t limit = 0;  // 0: no limit
};

// The caller's own command, which is not reported as unpaired.
struct CurrentCommand {
  std::uint64_t writer_pid = 0;
  std::uint64_t writer_proc_start_ms = 0;
  std::optional<std::string> command;
};

struct MergedTrace {
  std::vector<json::BoxedValue> events;
  std::vector<SegmentInfo> segments;
  std::vector<TraceWarning> warnings;
  std::uint64_t total_events = 0;
  std::optional<std::uint64_t> matched_events;
  std::uint64_t returned_events = 0;
  bool truncated = false;
};

struct SegmentName {
  std::string stem;
  std::uint32_t pid = 0;
  std::uint64_t n = 0;
};
std::optional<SegmentName> parse_segment_filename(std::string_view name);

AppResult<MergedTrace> read_merged_for_command(const std::filesystem::path& folder,
                                               const ReadOptions& options,
                                               const CurrentCommand& current);

}  // namespace drovik_core::trace
