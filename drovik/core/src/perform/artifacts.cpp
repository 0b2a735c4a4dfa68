// Trace pictures and their budget.
#include "drovik_core/perform/artifacts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>

#include "drovik_core/session/ref_store.hpp"
#include "drovik_core/storage/private_file.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/dir.hpp"

namespace drovik_core::trace {

namespace {

constexpr std::uint32_t kMaxPictures = 200;
constexpr std::uint64_t kMaxBytes = 134'217'728;

std::atomic<std::uint32_t> g_capture_seq{0};

std::optional<std::string> persist_usage(const std::filesystem::path& folder,
                                         const ArtifactUsage& u) {
  const std::string text =
      fmt::format(R"({{"screenshot_bytes":{},"screenshot_count":{},"refmap_bytes":{}}})",
                  u.screenshot_bytes, u.screenshot_count, u.refmap_bytes);
  if (!storage::write_atomic(folder / ".artifact-usage.json", text))
    return std::string("ledger_failed");
  return std::nullopt;
}

struct DirUsage {
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
};

std::optional<DirUsage> directory_usage(const std::filesystem::path& folder) {
  DirUsage u;
  auto dir = vok_os::fs::File::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    if (dir.error().kind() == vok_os::IoErrorKind::not_found) return u;
    return std::nullopt;
  }
  vok_os::fs::Listing listing(*dir);
  for (;;) {
    auto next = listing.next();
    if (!next) return std::nullopt;
    if (!*next) break;
    auto st = vok_os::fs::status_at(*dir, std::string((*next)->name).c_str());
    if (!st || S_ISLNK(st->st_mode)) return std::nullopt;
    if (S_ISREG(st->st_mode)) {
      u.bytes = vok_core::saturating_add(u.bytes, static_cast<std::uint64_t>(st->st_size));
      u.files = vok_core::saturating_add(u.files, 1);
    }
  }
  return u;
}

std::string relative_to_trace(const std::filesystem::path& folder, const std::filesystem::path& p) {
  const std::string f = folder.string();
  std::string s = p.string();
  if (s.size() > f.size() && s.compare(0, f.size(), f) == 0 && s[f.size()] == '/')
    s = s.substr(f.size() + 1);
  for (char& c : s)
    if (c == '\\') c = '/';
  return vok_core::text::lossy_utf8(s);
}

}  // namespace

std::variant<ArtifactUsage, std::string> load_usage(const std::filesystem::path& folder) {
  auto text = storage::read_private_bounded(folder / ".artifact-usage.json", 256);
  if (text) {
    const json::Value v = json::Value::parse(*text, nullptr, false);
    const auto u64 = [&](const char* k) -> std::optional<std::uint64_t> {
      if (!v.is_object() || !v.contains(k)) return std::nullopt;
      const auto& x = v[k];
      if (x.is_number_unsigned()) return x.get<std::uint64_t>();
      if (x.is_number_integer() && x.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(x.get<std::int64_t>());
      return std::nullopt;
    };
    const auto bytes = u64("screenshot_bytes");
    const auto count = u64("screenshot_count");
    const auto refmaps = u64("refmap_bytes");
    if (bytes && count && *count < (std::uint64_t{1} << 32) && refmaps)
      return ArtifactUsage{*bytes, static_cast<std::uint32_t>(*count), *refmaps};
  }
  const auto screens = directory_usage(folder / "screens");
  const auto refmaps = directory_usage(folder / "refmaps");
  if (!screens || !refmaps) return std::string("scan_failed");
  const ArtifactUsage u{screens->bytes, screens->files, refmaps->bytes};
  if (auto failed = persist_usage(folder, u)) return *failed;
  return u;
}

std::optional<std::string> write_screenshot(const std::filesystem::path& folder,
                                            const std::filesystem::path& picture,
                                            std::string_view bytes, const Deadline& deadline) {
  const Deadline lock_by = deadline.capped(std::chrono::milliseconds(50));
  auto lock = RefStoreLock::acquire_with_deadline(folder / ".artifact-budget.lock", lock_by);
  if (!lock) return std::string("lock_failed");
  auto loaded = load_usage(folder);
  if (auto* reason = std::get_if<std::string>(&loaded)) return *reason;
  const ArtifactUsage before = std::get<ArtifactUsage>(loaded);
  if (before.screenshot_count >= kMaxPictures) return std::string("count_budget");
  const std::uint64_t total = vok_core::saturating_add(before.screenshot_bytes, bytes.size());
  if (total > kMaxBytes) return std::string("budget");
  ArtifactUsage reserved = before;
  reserved.screenshot_bytes = total;
  reserved.screenshot_count = before.screenshot_count + 1;
  if (auto failed = persist_usage(folder, reserved)) return *failed;
  if (!storage::write_atomic(picture, bytes)) {
    struct stat st {};
    const bool present =
        ::lstat(picture.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    if (!present) (void)persist_usage(folder, before);  // a failed rollback keeps the reservation
    return std::string("write_failed");
  }
  return std::nullopt;
}

CaptureOutcome capture_action_screenshot(const CommandContext& context, const Platform& platform,
                                         const RefEntry& entry, std::string_view phase,
                                         const Deadline& deadline) {
  if (!context.trace.has_sink() || !context.artifacts) return Skipped{"disabled"};
  if (deadline.is_expired()) return Skipped{"deadline"};
  if (!entry.source.window_id || entry.source.window_id->empty() || !entry.process_instance ||
      entry.process_instance->empty())
    return Skipped{"exact_target_unavailable"};
  if (!context.session_id) return Skipped{"no_session"};
  auto store = RefStore::for_session(std::string_view(*context.session_id));
  if (!store) return Skipped{"no_session"};
  const std::filesystem::path folder = store->dir / "trace";
  if (auto made = ensure_trace_dir(folder / "screens"); !made)
    return Skipped{"dir: " + made.error().display()};
  ScreenshotTarget target;
  target.kind = ScreenshotTarget::Kind::window;
  WindowInfo w;
  w.id = *entry.source.window_id;
  w.title = entry.source.window_title.value_or("");
  w.app_name = entry.source.app.value_or("");
  w.process_instance = entry.process_instance;
  w.pid = entry.pid;
  target.window = w;
  auto shot = platform.capture.screenshot(target, deadline);
  if (!shot) return Skipped{"adapter: " + std::string(code_name(shot.error().code()))};
  const std::uint32_t seq = g_capture_seq.fetch_add(1);
  const std::string name =
      fmt::format("{}-{}-{}-{}.png", entry.pid, process_start_ms(), seq, phase);
  const std::filesystem::path picture = folder / "screens" / name;
  if (auto reason = write_screenshot(folder, picture, shot->png, deadline)) return Skipped{*reason};
  return Captured{relative_to_trace(folder, picture)};
}

AppResult<void> emit_action_artifacts(const CommandContext& context, std::string_view ref,
                                      const CaptureOutcome& pre, const CaptureOutcome& post) {
  if (!context.trace.has_sink() || !context.artifacts) return {};
  json::Value payload = {{"ref", ref}};
  const auto* pre_skip = std::get_if<Skipped>(&pre);
  const auto* post_skip = std::get_if<Skipped>(&post);
  if (pre_skip && post_skip && pre_skip->reason == post_skip->reason &&
      pre_skip->reason != "disabled") {
    payload["skipped"] = pre_skip->reason;
  } else {
    const auto add = [&](const CaptureOutcome& o, const char* shot, const char* skipped) {
      if (const auto* c = std::get_if<Captured>(&o)) {
        payload[shot] = c->path;
      } else if (std::get<Skipped>(o).reason != "disabled") {
        payload[skipped] = std::get<Skipped>(o).reason;
      }
    };
    add(pre, "screenshot_pre", "skipped_pre");
    add(post, "screenshot_post", "skipped_post");
  }
  return context.trace.emit("action.artifacts", context.session_id, std::move(payload));
}

}  // namespace drovik_core::trace
