// The process-wide log: the filter, the sink (standard error through spdlog until a program
// installs its own), the line format and test captures. One mutex serialises sinks and
// captures, so lines never interleave; the filter is read under a shared lock so that
// checking whether an event passes costs little where nothing is written.
#include "vok_os/log.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/core.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "vok_core/json/sink.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_os::log {

struct Capture::State {
  std::vector<Event> events;
};

namespace {

std::optional<Level> level_named(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  for (const auto& [name, level] : kNames)
    if (vok_core::text::equals_ignore_ascii_case(s, name)) return level;
  return std::nullopt;
}

// A directive without the blanks and tabs around it.
std::string_view trimmed(std::string_view s) {
  return vok_core::text::trim_ascii(s, " \t");
}

// Standard error through spdlog's colour sink; the line is already formatted, so the
// pattern only adds the colour of the level around it.
class StderrSink final : public Sink {
 public:
  StderrSink() : logger_("vok", std::make_shared<spdlog::sinks::stderr_color_sink_st>()) {
    logger_.set_pattern("%^%v%$");
    logger_.set_level(spdlog::level::trace);
  }
  void write(Level level, std::string_view line) override {
    logger_.log(to_spdlog(level), "{}", line);
  }

 private:
  static spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
      case Level::trace:
        return spdlog::level::trace;
      case Level::debug:
        return spdlog::level::debug;
      case Level::info:
        return spdlog::level::info;
      case Level::warn:
        return spdlog::level::warn;
      case Level::error:
        return spdlog::level::err;
      case Level::off:
        break;
    }
    return spdlog::level::off;
  }
  spdlog::logger logger_;
};

struct Registry {
  std::shared_mutex filter_lock;
  Filter filter;
  std::mutex write_lock;
  std::unique_ptr<Sink> sink;  // standard error's, created on first use unless one was set
  bool sink_set = false;       // a program chose where lines go (none: they are dropped)
  std::vector<std::shared_ptr<Capture::State>> captures;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may log during exit
  return *r;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7F) return true;
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  vok_core::json::StringSink sink(out);
  vok_core::json::TextWriter writer(sink);
  VOK_MUST(writer.string(v));  // a string sink never refuses; the value is valid UTF-8 here
}

}  // namespace

Filter::Filter() : fallback_(Level::warn) {}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  while (true) {
    std::size_t comma = directives.find(',');
    std::string_view d = trimmed(directives.substr(0, comma));
    if (!d.empty()) {
      std::size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        auto level = level_named(d);
        if (!level) return std::nullopt;
        f.fallback_ = *level;
      } else {
        std::string_view target = trimmed(d.substr(0, eq));
        auto level = level_named(trimmed(d.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        f.targets_.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest target first, so the first match is the most specific one.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

bool Filter::allows(std::string_view target, Level level) const {
  if (level == Level::off) return false;
  for (const auto& [t, l] : targets_) {
    bool covers = target.size() >= t.size() && target.substr(0, t.size()) == t &&
                  (target.size() == t.size() || target.substr(t.size(), 2) == "::");
    if (covers) return level >= l;
  }
  return level >= fallback_;
}

void set_filter(Filter filter) {
  Registry& r = registry();
  std::unique_lock lock(r.filter_lock);
  r.filter = std::move(filter);
}

bool enabled(std::string_view target, Level level) {
  Registry& r = registry();
  std::shared_lock lock(r.filter_lock);
  return r.filter.allows(target, level);
}

std::string format_line(const Event& event, std::int64_t micros) {
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", " INFO",
                                                 " WARN", "ERROR", "  OFF"};
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac,
                  kLevels[static_cast<int>(event.level)], event.target, event.message);
  for (const auto& [name, value] : event.fields) {
    line += ' ';
    line += name;
    line += '=';
    append_value(line, value);
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(target, level)) return;
  Event event{level, std::string(target), vok_core::text::lossy_utf8(message), {}};
  event.fields.reserve(fields.size());
  for (const Field& f : fields)
    event.fields.emplace_back(std::string(f.name), vok_core::text::lossy_utf8(f.value));

  Registry& r = registry();
  std::lock_guard lock(r.write_lock);
  if (!r.captures.empty()) {
    r.captures.back()->events.push_back(std::move(event));
    return;
  }
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (!r.sink) {
    if (r.sink_set) return;  // the program runs without a sink: the event is dropped
    r.sink = std::make_unique<StderrSink>();
  }
  r.sink->write(level, format_line(event, now.count()));
}

void set_sink(std::unique_ptr<Sink> sink) {
  Registry& r = registry();
  std::lock_guard lock(r.write_lock);
  r.sink = std::move(sink);
  r.sink_set = true;
}

Capture::Capture() : state_(std::make_shared<State>()) {
  Registry& r = registry();
  std::lock_guard lock(r.write_lock);
  r.captures.push_back(state_);
}

Capture::~Capture() {
  Registry& r = registry();
  std::lock_guard lock(r.write_lock);
  std::erase(r.captures, state_);
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(registry().write_lock);
  return state_->events;
}

}  // namespace vok_os::log
