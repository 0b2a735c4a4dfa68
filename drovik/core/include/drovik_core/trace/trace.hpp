// The trace writer: one JSON object per line, appended to a trace file named by the caller
// (every writing process appends to it) or to this process's segment in a session trace
// folder (every process its own segment, all sharing one write budget kept in the folder's
// ledger). Every line is the event's sanitised fields followed by the envelope "event",
// "ts_ms", "seq", "writer_pid", "writer_proc_start_ms" and, for a session, "session_id"; the
// first line of an empty file is the "trace.meta" record.
//
// Recording is strict (every failure reaches the caller) or best effort (failures become
// warnings under "drovik_core::trace" and the record is dropped, except an unsafe trace path,
// which is always reported). A configuration without a sink records nothing and builds
// nothing: `emit_lazy` runs its field builder only when a line is about to be written.
//
// Lock order of one emission: the emission lock, the budget lock (`.trace-budget.lock`,
// 50 ms), the file's in-process lock, the file's flock. The flock waits at most until the
// emission's deadline (the caller's, else the thread's inherited one, else 5 s): one stuck
// writer never stops the desktop automation that traces under the interaction lease.
// The ledger `.trace-usage.json` is replaced atomically, so a crash in the middle of its
// update leaves the old or the new one. A missing ledger is counted again from the folder; one
// that cannot be read or parsed refuses the emission (a strict recording reports it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core::trace {

inline constexpr std::string_view kEngineVersion = "1.0.2";

struct TraceSink {
  enum class Kind : std::uint8_t { none, file, session_directory };
  Kind kind = Kind::none;
  std::filesystem::path path;
};

class TraceState;

class TraceConfig {
 public:
  // No sink, best effort: what the computer tool's worker builds.
  TraceConfig();
  // The program builds only the default; a sink of a file or a session trace folder is made by
  // the writer's tests.
  TraceConfig(TraceSink sink, bool strict);
  static TraceConfig to_file(std::filesystem::path path, bool strict);
  static TraceConfig to_session_directory(std::filesystem::path folder, bool strict);

  AppResult<void> emit(std::string_view event, const std::optional<std::string>& session_id,
                       json::Value fields, std::optional<Deadline> deadline = std::nullopt) const;
  AppResult<void> emit_lazy(std::string_view event, const std::optional<std::string>& session_id,
                            const std::function<json::Value()>& build,
                            std::optional<Deadline> deadline = std::nullopt) const;
  bool has_sink() const;
  bool strict() const { return strict_; }

 private:
  std::shared_ptr<TraceState> state_;
  bool strict_ = false;
};

// ---- files of a trace ----

// For tests: the wall clock a line's "ts_ms" reads, in milliseconds since the Unix epoch
// (negative before it; such a clock fails every line); null gives the system clock back.
void set_wall_clock_for_testing(std::int64_t (*now_ms)());

std::uint64_t process_start_ms();
// "<pid>-<ms>".
const std::string& process_segment_suffix();
std::filesystem::path segment_path_for_dir(const std::filesystem::path& folder);
// Refuses a symlinked folder; creates the folder and its missing parents (0700).
AppResult<void> ensure_trace_dir(const std::filesystem::path& folder);

// The usage figures of a session trace folder, as the ledger holds them.
struct TraceUsage {
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
  std::uint64_t entries = 0;
};
// Rebuilt from the folder: the segments' sizes, the reader's event count, the entries plus 1.
AppResult<TraceUsage> initial_usage(const std::filesystem::path& folder);

// The estimate walk over a value, charging each value before its contents.
bool value_fits(const json::Value& value, std::uint64_t& allowance);

}  // namespace drovik_core::trace
