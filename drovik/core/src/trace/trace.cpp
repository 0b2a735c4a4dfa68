// The trace writer, its files and its write budget.
#include "drovik_core/trace/trace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "drovik_core/session/ref_store.hpp"
#include "drovik_core/storage/file_lock.hpp"
#include "drovik_core/storage/private_file.hpp"
#include "drovik_core/trace/sanitize.hpp"
#include "drovik_core/trace/trace_read.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/log.hpp"

namespace drovik_core::trace {

namespace {

// Appends trace events as JSON lines, either to one named file or to a per-process segment in a
// session folder. Copies of a TraceConfig share one TraceState, and emit_lazy drives it: emission
// mutex, then for a session folder the usage ledger under its lock, then the file (opened on first
// use), its in-process mutex and its flock. An empty file gets a meta line before the event. Each
// line is measured, sanitised, stamped and charged to the ledger before it is written. Strict mode
// returns failures to the caller; otherwise ledger and write failures are logged and the call
// succeeds.
constexpr std::uint64_t kEventLimit = 1'048'576;
constexpr std::uint64_t kFileLimit = 67'108'864;
// The reader gives up beyond 33,554,432 bytes, 100,000 events or 4096 directory entries, so these
// three must not rise above its limits. The entry budget stays 16 below.
constexpr std::uint64_t kBudgetBytes = 33'554'432;
constexpr std::uint64_t kBudgetEvents = 100'000;
constexpr std::uint64_t kBudgetEntries = 4080;
constexpr const char* kTarget = "drovik_core::trace";

// One counter serves all configs of the process. It is drawn before the file size and the budget
// are checked, so a refused event leaves a gap in seq.
std::atomic<std::uint64_t> g_event_seq{0};

// The invalid_args code matters beyond the message: ensure_writer returns an opening failure with
// this code even when the config is not strict.
AdapterError invalid(const char* message, const char* hint) {
  return AdapterError(ErrorCode::invalid_args, message)
      .with_suggestion(hint)
      .with_retry(RetryDisposition::unsafe)
      .with_delivery(DeliveryDisposition::not_delivered);
}

AdapterError event_too_large() {
  return invalid("Trace event exceeds the maximum supported event size",
                 "Emit bounded metadata and omit raw application content from trace fields.");
}
AdapterError file_too_large() {
  return invalid("Trace file reached the maximum supported size",
                 "Start a new --trace file or rotate the existing trace before retrying.");
}
AdapterError budget_exceeded() {
  return invalid("Session trace reached its reader-compatible recording limit",
                 "Start a new session to continue recording; the existing trace remains readable.");
}

// Null means the system clock. A replacement is called from whichever thread reads the time, so it
// must bear concurrent calls.
std::atomic<std::int64_t (*)()> g_wall_clock{nullptr};

// Milliseconds since the Unix epoch, negative before it.
std::int64_t wall_clock_ms() {
  if (auto* source = g_wall_clock.load(std::memory_order_acquire)) return source();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 0 before the epoch.
std::uint64_t wall_ms() {
  const std::int64_t ms = wall_clock_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Overflow gives UINT64_MAX instead of wrapping, so a huge length fails the size checks rather
// than passing as a small one. Testing a first avoids a division by zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Only permission_denied becomes an invalid_args refusal. Other I/O errors keep their kind, and a
// non-strict writer logs those and turns itself off.
AppResult<vok_os::fs::File> open_trace_file(const std::filesystem::path& path) {
  auto file = storage::open_private_append(path);
  if (file) return std::move(*file);
  if (file.error().kind() == vok_os::IoErrorKind::permission_denied)
    return std::unexpected(
        AppError(invalid("Trace path must be a private user-owned regular file with one link",
                         "Use a new --trace path or replace the existing unsafe file.")));
  return std::unexpected(AppError(file.error()));
}

// The write budget of one emission into a session trace folder.
struct WriteBudget {
  std::filesystem::path dir;
  // Owned by the budget, so it lives until emit_lazy drops the budget after the write. Loading,
  // charging and storing the ledger thus happen under one hold of the lock.
  std::optional<RefStoreLock> lock;
  TraceUsage usage;

  static AppResult<WriteBudget> acquire(const std::filesystem::path& dir);
  AppResult<void> persist() const;
};

// Takes just an array of three non-negative integers: [120,2,5] is 120 bytes, 2 events and 5
// entries, in the order persist writes them. Parsing is told not to throw, so broken text comes
// back discarded and ends as nullopt.
std::optional<TraceUsage> parse_ledger(std::string_view text) {
  auto v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array() || v.size() != 3) return std::nullopt;
  for (const auto& e : v)
    if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<std::int64_t>() >= 0))
      return std::nullopt;
  return TraceUsage{v[0].get<std::uint64_t>(), v[1].get<std::uint64_t>(),
                    v[2].get<std::uint64_t>()};
}

// The limits are tested before the file is replaced, so counts over a limit are not stored. A
// count equal to its limit still passes: event 100,000 is accepted and event 100,001 refused.
AppResult<void> WriteBudget::persist() const {
  if (usage.bytes > kBudgetBytes || usage.events > kBudgetEvents || usage.entries > kBudgetEntries)
    return std::unexpected(AppError(budget_exceeded()));
  const std::string text = fmt::format("[{},{},{}]", usage.bytes, usage.events, usage.entries);
  auto written = storage::write_atomic(dir / ".trace-usage.json", text);
  if (!written) return std::unexpected(AppError(written.error()));
  return {};
}

AppResult<WriteBudget> WriteBudget::acquire(const std::filesystem::path& dir) {
  // The folder has to exist before a lock file can be created in it.
  VOK_TRY(ensure_trace_dir(dir));
  const Deadline deadline = VOK_TRY(Deadline::detached_after(50));
  // The ledger is read only once this lock is held; otherwise two processes could start from the
  // same counts and one charge would be lost. The wait has its own deadline and ignores the one
  // passed to emit_lazy.
  auto lock = RefStoreLock::acquire_with_deadline(dir / ".trace-budget.lock", deadline);
  if (!lock) return std::unexpected(AppError(lock.error()));
  WriteBudget budget{dir, std::move(*lock), {}};
  // A missing ledger is counted again from the folder; one that cannot be read or parsed
  // refuses the emission.
  auto ledger = storage::read_private_bounded(dir / ".trace-usage.json", 256);
  if (ledger) {
    const auto usage = parse_ledger(*ledger);
    if (!usage)
      return std::unexpected(
          AppError::json("session trace usage ledger is not an array of three unsigned integers"));
    budget.usage = *usage;
  } else if (ledger.error().kind() == vok_os::IoErrorKind::not_found) {
    budget.usage = VOK_TRY(initial_usage(dir));
  } else {
    return std::unexpected(AppError(ledger.error()));
  }
  struct stat st {};
  const auto segment = segment_path_for_dir(dir);
  // If this process has no segment yet, the coming open adds a directory entry, so it is charged
  // and stored first. With 4080 entries already counted the sum is 4081, persist refuses, and no
  // file is created.
  if (::lstat(segment.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(AppError(vok_os::IoError::last_os_error()));
    budget.usage.entries = vok_core::saturating_add(budget.usage.entries, 1);
    VOK_TRY(budget.persist());
  }
  return budget;
}

}  // namespace

// Estimates the serialised size without building the text, spending `left` as it descends, and
// stops at the first part that does not fit. After false, `left` may be partly spent. For
// {"a":"xy"} the key costs 6*1+4 = 10 and the string 6*2 = 12, so 22 in all.
bool value_fits(const json::Value& v, std::uint64_t& left) {
  const auto charge = [&](std::uint64_t c) {
    if (c > left) return false;
    left -= c;
    return true;
  };
  switch (v.type()) {
    case json::Value::value_t::null:
      return charge(4);
    case json::Value::value_t::boolean:
      return charge(5);
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return charge(32);
    case json::Value::value_t::string:
      return charge(saturating_mul(6, v.get_ref<const std::string&>().size()));
    case json::Value::value_t::array:
      // One byte per element for the separators, charged before the elements themselves:
      // [null,true] costs 2+4+5 = 11.
      if (!charge(v.size())) return false;
      for (const auto& e : v)
        if (!value_fits(e, left)) return false;
      return true;
    case json::Value::value_t::object:
      for (const auto& [k, e] : v.items()) {
        if (!charge(vok_core::saturating_add(saturating_mul(6, k.size()), 4))) return false;
        if (!value_fits(e, left)) return false;
      }
      return true;
    default:
      return charge(32);
  }
}

// Passing null brings back the system clock. Values already cached by process_start_ms and
// process_segment_suffix do not change.
void set_wall_clock_for_testing(std::int64_t (*now_ms)()) {
  g_wall_clock.store(now_ms, std::memory_order_release);
}

// This is the time of the first call, not of the process launch, and it stays fixed afterwards.
// Every event carries it, so the reader can tell apart two processes that had the same pid.
std::uint64_t process_start_ms() {
  static const std::uint64_t start = wall_ms();
  return start;
}

// Fixed at the first call, so later emissions append to the same segment. A value such as
// 4321-1700000000000 has the pid-number form that parse_segment_filename accepts.
const std::string& process_segment_suffix() {
  static const std::string suffix = fmt::format("{}-{}", ::getpid(), wall_ms());
  return suffix;
}

std::filesystem::path segment_path_for_dir(const std::filesystem::path& folder) {
  return folder / (process_segment_suffix() + ".jsonl");
}

// Creates the folder and its missing parents, private to the user. Only the last component is
// refused as a symlink; symlinked parents are followed. An existing directory returns early with
// its mode untouched.
AppResult<void> ensure_trace_dir(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(
        AppError(invalid("Refusing to write trace segments through a symlinked trace directory",
                         "Remove the symlink under the session's trace/ directory.")));
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path so_far;
  for (const auto& part : folder) {
    so_far /= part;
    // For /a/b this tries /, /a and /a/b in turn. EEXIST is normal for parents already there, or
    // when another process creates the same folder at the same moment.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(AppError(vok_os::IoError::last_os_error()));
  }
  // EEXIST also comes back when a plain file has the name, so the result is checked once more.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(AppError(vok_os::IoError(vok_os::IoErrorKind::already_exists,
                                                    "trace folder path is not a directory")));
  return {};
}

// Rebuilds the ledger from the folder: bytes from the sizes of files with segment names, events
// from a full read, entries from the listing.
AppResult<TraceUsage> initial_usage(const std::filesystem::path& folder) {
  auto dir = vok_os::fs::File::open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(AppError(dir.error()));
  vok_os::fs::Listing listing(*dir);
  std::uint64_t walked = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    auto next = listing.next();
    if (!next) return std::unexpected(AppError(next.error()));
    if (!*next) break;
    ++walked;
    // The 4080th entry is refused, so at most 4079 are counted. With the one added at the end that
    // makes 4080, which persist still accepts.
    if (walked == kBudgetEntries)
      return std::unexpected(
          AppError(invalid("Session trace has too many directory entries to continue recording",
                           "Start a new session.")));
    const std::string name((*next)->name);
    if (parse_segment_filename(name)) {
      auto st = vok_os::fs::status_at(*dir, name.c_str());
      if (!st) return std::unexpected(AppError(st.error()));
      bytes = vok_core::saturating_add(bytes, static_cast<std::uint64_t>(st->st_size));
    }
  }
  const MergedTrace merged =
      VOK_TRY(read_merged_for_command(folder, ReadOptions{}, CurrentCommand{}));
  // Events in a skipped segment are absent from total_events, so the count would be too low;
  // recording is refused instead.
  for (const auto& w : merged.warnings)
    if (w.kind == WarningKind::unreadable_segment || w.kind == WarningKind::symlinked_segment)
      return std::unexpected(
          AppError(invalid("Cannot initialize recording limits from an unreadable session trace",
                           "Start a new session.")));
  // The extra entry is for the ledger file, which does not exist yet when acquire calls this.
  return TraceUsage{bytes, merged.total_events, vok_core::saturating_add(walked, 1)};
}

// ---- the writer ----

class TraceState {
 public:
  explicit TraceState(TraceSink sink) : sink_(std::move(sink)) {}

  TraceSink sink_;
  // Held for a whole emission; it also guards meta_written.
  std::mutex emission;
  bool meta_written = false;
  enum class Writer : std::uint8_t { unopened, open, disabled };
  // Guards the writer state apart from `emission`, so has_sink can look at it without waiting for
  // a running write.
  std::mutex writer_lock;
  Writer writer = Writer::unopened;
  std::shared_ptr<vok_os::fs::File> file;
  std::shared_ptr<std::mutex> file_lock;
};

namespace {

// A null file with no error means nothing is to be recorded. Once open or disabled, the state does
// not change again.
AppResult<std::shared_ptr<vok_os::fs::File>> ensure_writer(TraceState& s, bool strict) {
  std::lock_guard guard(s.writer_lock);
  if (s.writer == TraceState::Writer::open) return s.file;
  if (s.writer == TraceState::Writer::disabled) return std::shared_ptr<vok_os::fs::File>();
  if (s.sink_.kind == TraceSink::Kind::none) {
    s.writer = TraceState::Writer::disabled;
    return std::shared_ptr<vok_os::fs::File>();
  }
  AppResult<vok_os::fs::File> opened = [&]() -> AppResult<vok_os::fs::File> {
    if (s.sink_.kind == TraceSink::Kind::file) return open_trace_file(s.sink_.path);
    VOK_TRY(ensure_trace_dir(s.sink_.path));
    return open_trace_file(segment_path_for_dir(s.sink_.path));
  }();
  if (!opened) {
    const AdapterError* a = opened.error().adapter();
    // The state stays unopened on this path, so the next emission tries to open again.
    if (strict || (a && a->code() == ErrorCode::invalid_args))
      return std::unexpected(opened.error());
    vok_os::log::warn(kTarget, "trace open failed: " + opened.error().display());
    s.writer = TraceState::Writer::disabled;
    return std::shared_ptr<vok_os::fs::File>();
  }
  s.file = std::make_shared<vok_os::fs::File>(std::move(*opened));
  s.file_lock = std::make_shared<std::mutex>();
  s.writer = TraceState::Writer::open;
  return s.file;
}

AppResult<void> write_event_locked(const vok_os::fs::File& file, std::string_view event,
                                   const std::optional<std::string>& session_id,
                                   const json::Value& fields, WriteBudget* budget) {
  // Reserves room for the stamps added below: 512 bytes plus six per byte of the event name and
  // session id. For trace.meta without a session that is 60+512 = 572, leaving 1,048,004 for the
  // fields. The comparison after it keeps the subtraction from wrapping.
  std::uint64_t fixed = vok_core::saturating_add(saturating_mul(6, event.size()), 512);
  if (session_id) fixed = vok_core::saturating_add(fixed, saturating_mul(6, session_id->size()));
  if (fixed >= kEventLimit) return std::unexpected(AppError(event_too_large()));
  std::uint64_t allowance = kEventLimit - fixed;
  // Measured before sanitising, so a large value counts in full even if it would be redacted.
  if (!value_fits(fields, allowance)) return std::unexpected(AppError(event_too_large()));
  json::Value line = sanitize_trace_value(fields);
  if (!line.is_object()) line = json::Value::object();
  // The stamps go in after sanitising: they escape redaction and overwrite caller fields with the
  // same names.
  line["event"] = event;
  const std::int64_t now = wall_clock_ms();
  if (now < 0) return std::unexpected(AppError::message("wall clock reads before the Unix epoch"));
  line["ts_ms"] = static_cast<std::uint64_t>(now);
  line["seq"] = g_event_seq.fetch_add(1);
  line["writer_pid"] = static_cast<std::uint64_t>(::getpid());
  line["writer_proc_start_ms"] = process_start_ms();
  if (session_id) line["session_id"] = *session_id;
  std::string text = json::dump(line);
  text.push_back('\n');
  const auto st = file.status();
  if (!st) return std::unexpected(AppError(st.error()));
  if (vok_core::saturating_add(static_cast<std::uint64_t>(st->st_size), text.size()) > kFileLimit)
    return std::unexpected(AppError(file_too_large()));
  if (budget) {
    // Charged and stored before the bytes go out. If the write then fails the ledger is too high,
    // which ends recording early, rather than too low, which could let the trace outgrow the
    // reader.
    budget->usage.bytes = vok_core::saturating_add(budget->usage.bytes, text.size());
    budget->usage.events = vok_core::saturating_add(budget->usage.events, 1);
    VOK_TRY(budget->persist());
  }
  auto written = file.write_all(text);
  if (!written) return std::unexpected(AppError(written.error()));
  return {};
}

AppResult<void> ensure_meta(TraceState& s, const vok_os::fs::File& file,
                            const std::optional<std::string>& session_id, WriteBudget* budget) {
  if (s.meta_written) return {};
  const auto st = file.status();
  if (!st) return std::unexpected(AppError(st.error()));
  // The caller holds the flock, so two processes cannot both see an empty file and both write a
  // meta line. Existing content counts as having its meta.
  if (st->st_size != 0) {
    s.meta_written = true;
    return {};
  }
  const json::Value meta = {{"schema", 1},
                            {"version", kEngineVersion},
                            {"os", "linux"},
                            {"pid", static_cast<std::uint64_t>(::getpid())},
                            {"proc_start_ms", process_start_ms()}};
  VOK_TRY(write_event_locked(file, "trace.meta", session_id, meta, budget));
  // Set only after success, so a failed meta line is tried again at the next emission.
  s.meta_written = true;
  return {};
}

// The flock of the trace file, tried every 10 ms until the deadline.
AppResult<void> lock_trace_file(const vok_os::fs::File& file, const Deadline& deadline) {
  std::uint64_t contention = 0;
  for (;;) {
    auto taken = file.try_lock_exclusive();
    if (!taken) return std::unexpected(AppError(taken.error()));
    if (*taken) return {};
    ++contention;
    // Tested after an attempt, so even an expired deadline gets one try at the lock.
    if (deadline.is_expired())
      return std::unexpected(
          AppError(storage::lock_timeout(deadline, "trace file lock", "", contention)));
    clock::sleep_for(
        std::min<clock::Duration>(deadline.remaining(), std::chrono::milliseconds(10)));
  }
}

}  // namespace

TraceConfig::TraceConfig() : TraceConfig(TraceSink{}, false) {}

// Nothing is opened here, so a bad path shows up at the first emission.
TraceConfig::TraceConfig(TraceSink sink, bool strict)
    : state_(std::make_shared<TraceState>(std::move(sink))), strict_(strict) {}

TraceConfig TraceConfig::to_file(std::filesystem::path path, bool strict) {
  return TraceConfig(TraceSink{TraceSink::Kind::file, std::move(path)}, strict);
}

TraceConfig TraceConfig::to_session_directory(std::filesystem::path folder, bool strict) {
  return TraceConfig(TraceSink{TraceSink::Kind::session_directory, std::move(folder)}, strict);
}

// True before the file was ever opened; it turns false once a failed open has disabled the writer.
bool TraceConfig::has_sink() const {
  if (state_->sink_.kind == TraceSink::Kind::none) return false;
  std::lock_guard guard(state_->writer_lock);
  return state_->writer != TraceState::Writer::disabled;
}

AppResult<void> TraceConfig::emit(std::string_view event,
                                  const std::optional<std::string>& session_id, json::Value fields,
                                  std::optional<Deadline> deadline) const {
  // The shared pointer lets the const lambda move the fields out. That empties them, which is fine
  // because emit_lazy calls build at most once.
  auto shared = std::make_shared<json::Value>(std::move(fields));
  return emit_lazy(
      event, session_id, [shared] { return std::move(*shared); }, deadline);
}

AppResult<void> TraceConfig::emit_lazy(std::string_view event,
                                       const std::optional<std::string>& session_id,
                                       const std::function<json::Value()>& build,
                                       std::optional<Deadline> deadline) const {
  // `build` runs with the emission mutex and the file locks held, so it must not emit through the
  // same config or a copy: std::mutex is not recursive. It is not called at all when there is no
  // sink or an earlier step fails.
  TraceState& s = *state_;
  if (s.sink_.kind == TraceSink::Kind::none) return {};
  std::lock_guard emission(s.emission);
  std::optional<WriteBudget> budget;
  if (s.sink_.kind == TraceSink::Kind::session_directory) {
    auto got = WriteBudget::acquire(s.sink_.path);
    if (!got) {
      if (strict_) return std::unexpected(got.error());
      vok_os::log::warn(kTarget, "trace recording limit unavailable: " + got.error().display());
      return {};
    }
    budget.emplace(std::move(*got));
  }
  const auto file = VOK_TRY(ensure_writer(s, strict_));
  if (!file) return {};
  // The caller's deadline comes first, then the inherited one, then the standard budget. It bounds
  // only the wait for the flock.
  if (!deadline) deadline = inherited_deadline();
  if (!deadline) deadline = VOK_TRY(Deadline::detached_after(kStandardBudgetMs));
  AppResult<void> result = [&]() -> AppResult<void> {
    std::lock_guard in_process(*s.file_lock);
    VOK_TRY(lock_trace_file(*file, *deadline));
    // The inner lambda catches the early returns of VOK_TRY, so the unlock below runs after a
    // failed write too.
    AppResult<void> wrote = [&]() -> AppResult<void> {
      VOK_TRY(ensure_meta(s, *file, session_id, budget ? &*budget : nullptr));
      return write_event_locked(*file, event, session_id, build(), budget ? &*budget : nullptr);
    }();
    // An unlock failure is reported only if the write succeeded; otherwise the write error is
    // kept.
    if (::flock(file->fd(), LOCK_UN) != 0 && wrote)
      return std::unexpected(AppError(vok_os::IoError::last_os_error()));
    return wrote;
  }();
  if (!result) {
    if (strict_) return result;
    vok_os::log::warn(kTarget, "trace write failed: " + result.error().display());
  }
  return {};
}

}  // namespace drovik_core::trace
