// The trace reader: folder scan, line reading under the budget, merge, annotation, command
// pairing, filter and tail.
#include "drovik_core/trace/trace_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <queue>

#include "drovik_core/session/ref_store.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/dir.hpp"

namespace drovik_core::trace {

namespace {

// Reads a folder of trace segments back into one time-ordered list. read_merged_for_command drives
// it: scan_segments lists the folder and has read_segment parse each file into a Group,
// merge_groups interleaves the groups, unpaired_commands looks for starts and ends without a
// partner, and filter_and_tail cuts the result to what was asked for. One ReadBudget covers the
// whole scan, and running out of it fails the read, while an unreadable segment only adds a
// warning. The kept length is two bytes above the longest accepted line, so such a line fits
// together with its newline.
constexpr std::uint64_t kMaxLineKept = 8'388'610;
constexpr std::uint64_t kMaxLine = 8'388'608;

struct ReadBudget {
  // Spent across all segments of one scan, not per file. Bytes and events equal the writer's
  // budgets; entries allow 16 more than the writer does.
  std::uint64_t bytes_left = 33'554'432;
  std::uint64_t events_left = 100'000;
  std::uint64_t entries_left = 4096;
  bool exceeded = false;
};

AppError limit_error(std::string_view limit) {
  return AppError(
      AdapterError(ErrorCode::invalid_args,
                   fmt::format("Trace exceeds the safety limit of {}", limit))
          .with_suggestion("Read a smaller trace directory; --limit only limits output, "
                           "not input.")
          .with_delivery(DeliveryDisposition::not_delivered));
}

struct Parsed {
  json::Value value;
  // ts_ms and line are copies used as merge keys, so they stay usable after `value` has been moved
  // out.
  std::uint64_t ts_ms = 0;
  std::uint64_t line = 0;
};

struct Group {
  std::vector<Parsed> events;
  std::uint32_t pid = 0;
  std::string name;
};

// Accepts integers from zero up. A negative number, a float such as 5.0 or a string gives nullopt,
// which most callers here turn into 0.
std::optional<std::uint64_t> as_u64(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// One segment, line by line. Returns false (with `error` set) on a read error; a budget
// error is returned through `limit`.
bool read_segment(vok_os::fs::File file, const std::string& stem, SegmentInfo& info, Group& group,
                  ReadBudget& budget, std::optional<AppError>& limit, std::string& error,
                  std::optional<std::uint64_t>& first_schema) {
  std::string line;
  bool line_over = false;
  std::uint64_t line_bytes = 0;
  std::uint64_t line_number = 0;
  bool meta_seen = false;
  char buf[8192];
  const auto finish_line = [&](bool has_newline) -> bool {
    // False from this lambda means a budget ran out and `limit` is set. Malformed lines are
    // counted and skipped, and reading goes on.
    if (line_bytes == 0) return true;
    // line_bytes is the true length, including bytes that were not kept, so an overlong line is
    // charged in full.
    if (line_bytes > budget.bytes_left) {
      budget.exceeded = true;
      limit = limit_error("32 MiB of input");
      return false;
    }
    budget.bytes_left -= line_bytes;
    // Blank and malformed lines are numbered too, so this is the position in the file.
    ++line_number;
    const std::uint64_t content = has_newline ? line_bytes - 1 : line_bytes;
    std::string_view text(line);
    if (has_newline && !text.empty() && text.back() == '\n') text.remove_suffix(1);
    // A last line without its newline may be cut short, so it counts as malformed even if its text
    // would parse.
    const bool malformed_shape = !has_newline || content > kMaxLine || line_over;
    const auto reset = [&] {
      line.clear();
      line_over = false;
      line_bytes = 0;
    };
    if (malformed_shape) {
      reset();
      ++info.malformed_lines;
      return true;
    }
    // A blank line costs its one byte and a line number, but is neither an event nor malformed.
    if (content == 0) {
      reset();
      return true;
    }
    if (!vok_core::text::valid_utf8(text)) {
      reset();
      ++info.malformed_lines;
      return true;
    }
    // `text` is a view into `line`, so parsing must come before the reset that clears it.
    json::Value value = json::Value::parse(text, nullptr, false);
    reset();
    if (value.is_discarded() || !value.is_object()) {
      ++info.malformed_lines;
      return true;
    }
    // Only the first trace.meta sets the schema; one that is missing or not a non-negative integer
    // reads as 0. With no meta line at all first_schema stays empty. The meta line still counts as
    // an event.
    const auto ev = value.find("event");
    if (!meta_seen && ev != value.end() && ev->is_string() && *ev == "trace.meta") {
      meta_seen = true;
      const auto schema = value.find("schema");
      first_schema = schema != value.end() ? as_u64(*schema).value_or(0) : 0;
    }
    // Checked before the event is stored, so exactly 100,000 events pass and the next one fails
    // the read.
    if (budget.events_left == 0) {
      budget.exceeded = true;
      limit = limit_error("100,000 events");
      return false;
    }
    --budget.events_left;
    Parsed p;
    const auto ts = value.find("ts_ms");
    p.ts_ms = ts != value.end() ? as_u64(*ts).value_or(0) : 0;
    p.line = line_number;
    p.value = std::move(value);
    group.events.push_back(std::move(p));
    ++info.events;
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = vok_os::IoError::last_os_error().message();
      return false;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    // A chunk may hold several lines or part of one. From "ab\ncd" the piece "ab\n" finishes a
    // line of 3 bytes, and "cd" waits in `line` for the next read.
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
      line_bytes += piece.size();
      // Memory for a line stops growing here, while line_bytes goes on counting up to the newline.
      if (line.size() < kMaxLineKept) {
        const std::size_t room = kMaxLineKept - line.size();
        line.append(piece.substr(0, room));
        if (piece.size() > room) line_over = true;
      } else {
        line_over = true;
      }
      chunk.remove_prefix(piece.size());
      if (nl != std::string_view::npos && !finish_line(true)) return false;
    }
  }
  if (line_bytes && !finish_line(false)) return false;
  // The names are set only after a complete read; the caller drops both records on failure and
  // sorts by these names on success.
  info.name = stem;
  group.name = stem;
  (void)info;
  return true;
}

}  // namespace

// Accepts <pid>-<number>.jsonl in decimal: 12-34.jsonl gives stem 12-34, pid 12 and number 34. The
// split is at the last dash and both sides must be non-empty digits, so 1-2-3.jsonl fails because
// 1-2 is not a number.
std::optional<SegmentName> parse_segment_filename(std::string_view name) {
  if (name.size() < 6 || !name.ends_with(".jsonl")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 6);
  if (stem.ends_with(".tmp")) return std::nullopt;
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == stem.size()) return std::nullopt;
  const auto number = [](std::string_view digits,
                         std::uint64_t max) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With the limit 4294967295 and v = 429496729, digit
      // 5 gives (max-5)/10 = 429496729 and passes, while digit 6 gives 429496728 and is refused.
      if (v > (max - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  const auto pid = number(stem.substr(0, dash), UINT32_MAX);
  const auto n = number(stem.substr(dash + 1), UINT64_MAX);
  if (!pid || !n) return std::nullopt;
  return SegmentName{std::string(stem), static_cast<std::uint32_t>(*pid), *n};
}

namespace {

// The readable segments of a trace folder, each with its events and its record, sorted by
// segment name; what was skipped is said in `warnings`. A budget error ends the scan.
struct Scanned {
  std::vector<Group> groups;
  std::vector<SegmentInfo> infos;
};

AppResult<Scanned> scan_segments(const std::filesystem::path& folder, vok_os::fs::File& dir,
                                 std::vector<TraceWarning>& warnings) {
  Scanned scanned;
  ReadBudget budget;
  vok_os::fs::Listing listing(dir);
  for (;;) {
    auto next = listing.next();
    if (!next) return std::unexpected(AppError(next.error()));
    if (!*next) break;
    const std::string name((*next)->name);
    const vok_os::fs::EntryType type = (*next)->type;
    // Every entry listed is charged before its name is looked at, so ignored files use up the
    // limit as well.
    if (budget.entries_left == 0) {
      budget.exceeded = true;
      return std::unexpected(limit_error("4,096 directory entries"));
    }
    --budget.entries_left;
    if (!vok_core::text::valid_utf8(name)) continue;
    if (name.size() >= 10 && name.ends_with(".jsonl.tmp")) continue;
    // Folders with these names are skipped without a warning; a plain file so named goes on and is
    // reported as foreign. The type is looked up only if the listing did not supply it.
    if (name == "screens" || name == "refmaps") {
      auto t = type == vok_os::fs::EntryType::unknown
                   ? vok_os::fs::entry_type_at(dir, name.c_str())
                   : vok_os::IoResult<vok_os::fs::EntryType>(type);
      if (t && *t == vok_os::fs::EntryType::folder) continue;
    }
    const auto segment = parse_segment_filename(name);
    if (!segment) {
      // Dot names pass without a warning; the writer keeps its lock and usage ledger in this
      // folder under such names.
      if (!name.starts_with("."))
        warnings.push_back({fmt::format("Ignoring foreign file in trace directory: {}", name),
                            WarningKind::foreign_file});
      continue;
    }
    // If the status cannot be read, the open below is still tried, and its failure gives the
    // warning.
    auto entry_status = vok_os::fs::status_at(dir, name.c_str());
    if (entry_status && S_ISLNK(entry_status->st_mode)) {
      warnings.push_back(
          {fmt::format("Skipping symlinked segment: {}", name), WarningKind::symlinked_segment});
      continue;
    }
    auto file = open_nofollow(folder / name);
    if (!file) {
      warnings.push_back({fmt::format("Skipping unreadable segment {}: {}", name,
                                      AppError(file.error()).display()),
                          WarningKind::unreadable_segment});
      continue;
    }
    SegmentInfo info;
    info.writer_pid = segment->pid;
    Group group;
    group.pid = segment->pid;
    std::optional<AppError> limit;
    std::string error;
    std::optional<std::uint64_t> schema;
    if (!read_segment(std::move(*file), segment->stem, info, group, budget, limit, error, schema)) {
      // A spent budget ends the whole read, since a partial merge would look complete. A read
      // error drops this segment only, though what it used of the budget stays spent.
      if (limit) return std::unexpected(std::move(*limit));
      warnings.push_back({fmt::format("Skipping unreadable segment {}: IO error: {}", name, error),
                          WarningKind::unreadable_segment});
      continue;
    }
    // A newer schema brings a warning, but the segment's events are kept.
    if (schema && *schema > 1)
      warnings.push_back({fmt::format("Segment schema {} exceeds reader maximum 1", *schema),
                          WarningKind::schema_too_new});
    info.schema =
        schema ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*schema, UINT32_MAX)) : 0;
    scanned.infos.push_back(std::move(info));
    scanned.groups.push_back(std::move(group));
  }
  // Listing order is not fixed, so sorting makes the output repeatable. Names compare as text:
  // 10-5 comes before 9-5.
  std::stable_sort(scanned.infos.begin(), scanned.infos.end(),
                   [](const SegmentInfo& a, const SegmentInfo& b) { return a.name < b.name; });
  std::stable_sort(scanned.groups.begin(), scanned.groups.end(),
                   [](const Group& a, const Group& b) { return a.name < b.name; });
  return scanned;
}

// k-way merge keyed by (ts_ms, pid, line, stream position); every event is annotated with
// its writer's pid and its segment.
std::vector<json::Value> merge_groups(std::vector<Group>& groups) {
  using Key = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t, std::size_t>;
  // std::greater puts the smallest key on top. The heap holds just the next event of each group,
  // so order within a segment is kept even if its clock went back: times 10, 5 in one and 7 in
  // another come out as 7, 10, 5.
  std::priority_queue<Key, std::vector<Key>, std::greater<>> heap;
  std::vector<std::size_t> cursor(groups.size(), 0);
  for (std::size_t s = 0; s < groups.size(); ++s)
    if (!groups[s].events.empty()) {
      const Parsed& p = groups[s].events[0];
      heap.emplace(p.ts_ms, groups[s].pid, p.line, s);
    }
  std::vector<json::Value> merged;
  while (!heap.empty()) {
    const std::size_t s = std::get<3>(heap.top());
    heap.pop();
    Group& g = groups[s];
    json::Value value = std::move(g.events[cursor[s]].value);
    // Values already in the event win; the file name only fills in what is absent.
    if (!value.contains("writer_pid")) value["writer_pid"] = g.pid;
    if (!value.contains("segment")) value["segment"] = g.name;
    merged.push_back(std::move(value));
    if (++cursor[s] < g.events.size()) {
      const Parsed& p = g.events[cursor[s]];
      heap.emplace(p.ts_ms, g.pid, p.line, s);
    }
  }
  return merged;
}

// A command that started and has not ended yet.
struct OpenCommand {
  // Segment, pid and command joined, as in 12-34:12:click, so equal commands from different
  // writers do not pair with each other.
  std::string key;
  std::string command;
  std::string segment;
  json::Value writer_pid;
  json::Value start_ms;
};

// The warnings for every command.end without its start and every command.start that never
// ended (but the command running now), in table order.
std::vector<std::string> unpaired_commands(const std::vector<json::Value>& merged,
                                           const CurrentCommand& current) {
  // Holds at most one open start per key, so a second start with the same key replaces the first.
  std::vector<OpenCommand> open;
  std::vector<std::string> unpaired;
  for (const json::Value& e : merged) {
    const auto ev = e.find("event");
    if (ev == e.end() || !ev->is_string()) continue;
    const std::string segment =
        e.contains("segment") && e["segment"].is_string() ? e["segment"].get<std::string>() : "";
    const std::uint64_t pid = e.contains("writer_pid") ? as_u64(e["writer_pid"]).value_or(0) : 0;
    const std::string command = e.contains("command") && e["command"].is_string()
                                    ? e["command"].get<std::string>()
                                    : "unknown";
    const std::string key = fmt::format("{}:{}:{}", segment, pid, command);
    const auto at =
        std::find_if(open.begin(), open.end(), [&](const OpenCommand& o) { return o.key == key; });
    if (*ev == "command.end") {
      if (at == open.end()) {
        unpaired.push_back(
            fmt::format("Unpaired command.end for '{}' in segment {}", command, segment));
      } else {
        *at = std::move(open.back());
        // The last entry fills the gap, so the order changes: ending A in A, B, C leaves C, B.
        open.pop_back();
      }
    } else if (*ev == "command.start") {
      OpenCommand o{key, command, segment, pid,
                    e.contains("writer_proc_start_ms") ? e["writer_proc_start_ms"] : json::Value()};
      if (at == open.end())
        open.push_back(std::move(o));
      else
        *at = std::move(o);
    }
  }
  for (const OpenCommand& o : open) {
    const auto start = as_u64(o.start_ms);
    // The start time is compared as well because pids are reused. A start event without a usable
    // time is not taken for the current command.
    if (current.command && o.command == *current.command && o.writer_pid == current.writer_pid &&
        start && *start == current.writer_proc_start_ms)
      continue;
    unpaired.push_back(
        fmt::format("Unpaired command.start for '{}' in segment {}", o.command, o.segment));
  }
  return unpaired;
}

// The events the options ask for (the event prefix, then the last `limit`), with the counts.
void filter_and_tail(std::vector<json::Value> merged, const ReadOptions& options,
                     MergedTrace& out) {
  out.total_events = merged.size();
  // An empty prefix matches everything, even events without a string name, which a non-empty
  // prefix drops. With no prefix, matched_events is left as it was.
  if (options.event_prefix && options.event_prefix->empty()) {
    out.matched_events = merged.size();
  } else if (options.event_prefix) {
    std::vector<json::Value> kept;
    for (auto& e : merged) {
      const auto ev = e.find("event");
      if (ev != e.end() && ev->is_string() &&
          ev->get<std::string>().starts_with(*options.event_prefix))
        kept.push_back(std::move(e));
    }
    merged = std::move(kept);
    out.matched_events = merged.size();
  }
  // A limit of 0 means no limit. Otherwise the newest events stay: 10 events with limit 3 lose the
  // first 7. matched_events was set before this cut.
  if (options.limit != 0 && options.limit < merged.size()) {
    merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(options.limit));
    out.truncated = true;
  }
  out.returned_events = merged.size();
  for (auto& e : merged) out.events.emplace_back(std::move(e));
}

}  // namespace

AppResult<MergedTrace> read_merged_for_command(const std::filesystem::path& folder,
                                               const ReadOptions& options,
                                               const CurrentCommand& current) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(AppError(
        AdapterError(ErrorCode::invalid_args, "Trace directory does not exist")
            .with_suggestion("Run `session start` with tracing enabled, or pass `--session <id>`.")
            .with_delivery(DeliveryDisposition::not_delivered)));
  auto dir = vok_os::fs::File::open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(AppError(dir.error()));
  MergedTrace out;
  auto scanned = scan_segments(folder, *dir, out.warnings);
  if (!scanned) return std::unexpected(std::move(scanned).error());
  std::vector<json::Value> merged = merge_groups(scanned->groups);
  // Pairing needs the full merge. Run after the filter, it would report commands whose other half
  // was merely filtered out.
  for (auto& m : unpaired_commands(merged, current))
    out.warnings.push_back({std::move(m), WarningKind::unpaired_command});
  filter_and_tail(std::move(merged), options, out);
  std::vector<SegmentInfo>& infos = scanned->infos;
  // Caps only the listed records; events of segments beyond the 500th remain in the result.
  if (infos.size() > 500) infos.resize(500);
  // Scan warnings come first in the list, so unpaired commands are the first to be cut.
  if (out.warnings.size() > 500) out.warnings.resize(500);
  out.segments = std::move(infos);
  return out;
}

}  // namespace drovik_core::trace
