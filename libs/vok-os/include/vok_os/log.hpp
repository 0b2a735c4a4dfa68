// The process-wide diagnostic log. Code anywhere emits events (level, target, message and
// named values); where the lines go is decided once, by whoever owns the process:
//
//   log::warn("vok_store", fmt::format("indexing failed: {}", e.message()));
//   log::error("vok_runtime::engine", "tool adapter could not be registered",
//              {{"error", e.message()}});
//
// A target is the module path of the code that logs ("vok_model::reply"). The filter takes
// the `VOK_LOG` directive form: a comma-separated list of a level alone ("warn") or
// target=level ("vok_store=debug"); the most specific directive whose target is the event's
// target or one of its ancestors decides. Until a filter is set the default "warn" holds.
//
// Until a program installs a sink, lines go to standard error; a program that installs none
// (`set_sink(nullptr)`) runs without a sink, and its events are dropped. A line reads
//   2026-03-04T05:06:07.089012Z  WARN vok_store: indexing failed: disk full
// (UTC time with microseconds, the level right-aligned in five characters, the target, the
// message, then each named value as name=value; values holding blanks, quotes or control
// characters are written quoted with JSON escapes).
//
// Thread safety: every function may be called from any thread; lines never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_os::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

struct Field {
  std::string_view name;
  std::string value;
};

// One emitted event, as a sink or a test capture sees it.
struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A parsed `VOK_LOG` value.
class Filter {
 public:
  // The default filter "warn".
  Filter();
  // Nullopt when `directives` does not parse (an unknown level name, an empty target).
  static std::optional<Filter> parse(std::string_view directives);
  bool allows(std::string_view target, Level level) const;

 private:
  Level fallback_;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
};

// Replaces the process-wide filter.
void set_filter(Filter filter);
// True when an event of `level` under `target` would be written.
bool enabled(std::string_view target, Level level);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::debug, target, message, fields);
}

// The text of one line, without its line end, for an event at `micros` since the epoch.
std::string format_line(const Event& event, std::int64_t micros);

// Where lines go. The default writes to standard error; `set_sink(nullptr)` drops every line
// from then on (test captures still see the events).
class Sink {
 public:
  virtual ~Sink() = default;
  // Called with whole lines (no line end), serialised by the log (never concurrently).
  virtual void write(Level level, std::string_view line) = 0;
};
void set_sink(std::unique_ptr<Sink> sink);

// For tests: while a Capture lives, events that pass the filter are kept here instead of
// being written. Captures nest; the newest one receives the events.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Event> events() const;

  struct State;  // shared with the log, which appends to it

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vok_os::log
