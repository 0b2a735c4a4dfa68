// The page-update service (page_updates.hpp).
#include "vok_update/page_updates.hpp"
#include "steps.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"

namespace vok_update {

namespace fs = std::filesystem;
namespace http = vok_net::http;

// Finds, downloads and stages signed page releases, swaps them in, and undoes a swap the page does
// not confirm. check leaves a verified release in "staged"; apply moves it to "active", keeps the
// old one in "previous" and waits for ready, without which a watchdog thread runs rollback. At
// start, active settles what an interrupted swap left, guided by the pending record apply writes
// before its first rename. Status, listener, awaiting and checking are shared between threads
// under one lock.
struct PageUpdates::State {
  Config config;
  PagePorts ports;
  PageTimings timings;
  mutable std::mutex lock;
  Value status;
  std::function<void(const Value&)> listener;
  // The applied revision still waiting for ready; the watchdog compares it with its own before
  // undoing anything.
  std::optional<std::string> awaiting;
  bool checking = false;
};

namespace {

Value with_current(const char* state, const std::string& current) {
  return Value{{"state", state}, {"current", current}};
}
Value with_version(const char* state, const std::string& current, const std::string& version) {
  return Value{{"state", state}, {"current", current}, {"version", version}};
}
Value failed(const std::string& current, std::string_view kind) {
  return Value{{"state", "failed"}, {"current", current}, {"kind", std::string(kind)}};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each byte passes through unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Sorts an error by words in its lowercased text, so rewording a message can change the kind
// shown. Verification words are tried first: "page update redirect requires a plain HTTPS address"
// has none of them but contains "http", which gives "download". A text with no listed word gives
// "check".
std::string_view failure_kind(std::string_view message) {
  const auto m = lower(message);
  for (const char* word : {"signature", "digest", "manifest", "archive", "path"})
    if (m.find(word) != std::string::npos) return "verification";
  for (const char* word : {"download", "http"})
    if (m.find(word) != std::string::npos) return "download";
  return "check";
}

UpdateResult<std::string> bounded_download(const Config& config, const std::string& url,
                                           std::size_t limit, std::chrono::milliseconds timeout,
                                           const vok_os::sync::CancelToken& cancel) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.schemes = http::Schemes::https_only;
  // The client hands a redirect back instead of following it, so the loop can check the target
  // first.
  options.redirects = http::Redirects::returned;
  options.ca_file = config.ca_file;
  const http::Client client(std::move(options));
  std::string address = url;
  // Each hop is judged on its own: only a plain HTTPS target is followed, however many. The
  // time limit is the whole chain's: each hop has what the hops before it left, and a chain
  // still running at the limit ends there.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(UpdateError(fmt::format("download timed out ({})", address)));
    http::Request req;
    req.url = address;
    // The clock has moved since the test above, so the remainder may round to 0 or be negative; at
    // least 1 ms is passed.
    req.timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()));
    auto sent = client.send(std::move(req), cancel);
    if (!sent) return std::unexpected(UpdateError(sent.error().text()));
    const auto status = sent->status();
    if (status >= 300 && status <= 399) {
      const auto location = sent->header("location");
      if (!location)
        return std::unexpected(
            UpdateError(fmt::format("HTTP status {} for url ({})", status, address)));
      auto base = vok_net::Url::parse(address);
      if (!base) return std::unexpected(UpdateError(base.error()));
      auto next = vok_net::Url::join(*base, *location);
      if (!next || !https(next->href()))
        return std::unexpected(UpdateError("page update redirect requires a plain HTTPS address"));
      address = next->href();
      continue;
    }
    if (status < 200 || status > 299)
      return std::unexpected(
          UpdateError(fmt::format("HTTP status client error ({}) for url ({})", status, address)));
    // An announced size over the limit ends the download before the body is read. A header that
    // does not parse, or overflows, counts as 0 and passes here, because read_all applies the same
    // limit to the real bytes.
    if (auto length = sent->header("content-length")) {
      std::uint64_t announced = 0;
      try {
        announced = std::stoull(std::string(*length));
      } catch (...) {
        announced = 0;
      }
      if (announced > limit)
        return std::unexpected(UpdateError(fmt::format("download is larger than {} bytes", limit)));
    }
    auto body = sent->read_all(limit);
    if (!body) {
      if (body.error().stage == http::TransportError::Stage::body &&
          body.error().message.find("larger than") != std::string::npos)
        return std::unexpected(UpdateError(fmt::format("download is larger than {} bytes", limit)));
      return std::unexpected(UpdateError(body.error().text()));
    }
    return std::move(*body);
  }
}

std::shared_ptr<PageUpdates> PageUpdates::make(Config config, PagePorts ports,
                                               PageTimings timings) {
  std::shared_ptr<PageUpdates> out(new PageUpdates());
  out->state_ = std::make_shared<State>();
  out->state_->config = std::move(config);
  out->state_->ports = std::move(ports);
  out->state_->timings = timings;
  out->state_->status = with_current("idle", out->state_->ports.served_revision());
  return out;
}

// Stores and announces under one lock, so the listener hears statuses in the order they are
// stored. The listener must not call status or events: std::mutex is not recursive.
void PageUpdates::set(Value status) {
  std::lock_guard lock(state_->lock);
  state_->status = status;
  if (state_->listener) state_->listener(status);
}

Value PageUpdates::status() const {
  std::lock_guard lock(state_->lock);
  return state_->status;
}

// The new listener first gets the present status, still under the lock, so no change falls between
// that call and its registration.
void PageUpdates::events(std::function<void(const Value&)> listener) {
  std::lock_guard lock(state_->lock);
  if (listener) listener(state_->status);
  state_->listener = std::move(listener);
}

void PageUpdates::check(const vok_os::sync::CancelToken& cancel) {
  {
    std::lock_guard lock(state_->lock);
    if (state_->checking) return;
    state_->checking = true;
  }
  const auto& config = state_->config;
  const auto current = state_->ports.served_revision();
  set(with_current("checking", current));
  // Each VOK_TRY leaves only this lambda, so the code after it still clears the checking flag and
  // publishes a final status.
  auto outcome = [&]() -> UpdateResult<Value> {
    VOK_TRY(https(config.latest_url));
    const auto latest_bytes = VOK_TRY(
        bounded_download(config, config.latest_url, kRecordLimit, state_->timings.request, cancel));
    const auto latest = VOK_TRY(read_latest(latest_bytes));
    VOK_TRY(https(latest.manifest));
    const auto manifest_bytes = VOK_TRY(
        bounded_download(config, latest.manifest, kRecordLimit, state_->timings.request, cancel));
    // The manifest is read only once its signature holds.
    VOK_TRY(verify_signature(config.public_key, manifest_bytes, latest.signature));
    const auto manifest = VOK_TRY(read_manifest(manifest_bytes));
    VOK_TRY(validate_manifest(config, manifest));
    const auto mark = VOK_TRY(read_high_water(config.dir));
    // An older manifest stays validly signed, so the sequence must exceed the mark: with a mark of
    // 12, sequences 11 and 12 end as "current" and 13 goes on to download.
    if (manifest.sequence <= mark) return with_current("current", current);
    set(with_version("downloading", current, manifest.revision));
    const auto archive = VOK_TRY(bounded_download(config, manifest.bundle_url, kArchiveLimit,
                                                  state_->timings.request, cancel));
    if (archive.size() != manifest.bundle_size ||
        vok_core::hash::sha256_hex(archive) != manifest.bundle_sha256)
      return std::unexpected(
          UpdateError("the page archive digest or size does not match its signed manifest"));
    VOK_TRY(stage(config, manifest, manifest_bytes, latest.signature, archive));
    return with_version("ready", current, manifest.revision);
  }();
  Value next;
  if (outcome) {
    next = std::move(*outcome);
  } else {
    std::fprintf(stderr, "page update failed: %s\n", outcome.error().chain().c_str());
    next = failed(current, failure_kind(outcome.error().message()));
  }
  {
    std::lock_guard lock(state_->lock);
    // Cleared before the final status goes out, so a check started in answer to it is not turned
    // away.
    state_->checking = false;
  }
  set(std::move(next));
}

// For revision r-7, "active" becomes "rejected-r-7" and "previous" takes its place; with no
// "previous", or one that active refuses, the embedded page is used. The high-water mark is not
// lowered, so check does not offer the same sequence again.
UpdateResult<void> PageUpdates::rollback(const std::string& revision) {
  const auto& dir = state_->config.dir;
  const auto rejected = dir / ("rejected-" + revision);
  VOK_TRY(steps::remove_tree(rejected));
  if (steps::present(dir / "active")) VOK_TRY(steps::rename_path(dir / "active", rejected));
  // Cleared only once the rejected release has left "active". If the process stops earlier, the
  // next start still finds the record and restores "previous" itself.
  VOK_TRY(clear_pending(dir));
  std::optional<Release> chosen;
  if (steps::present(dir / "previous")) {
    VOK_TRY(steps::rename_path(dir / "previous", dir / "active"));
    chosen = active(state_->config);
  }
  state_->ports.use_release(chosen);
  {
    std::lock_guard lock(state_->lock);
    // Keeps the watchdog from rolling back a second time and a late ready from confirming the
    // rejected revision.
    state_->awaiting.reset();
  }
  set(Value{{"state", "rolled_back"},
            {"current", chosen ? chosen->revision : std::string("embedded")},
            {"failed", revision}});
  // A failed reload leaves the page on the files it has; the status says what happened.
  (void)state_->ports.reload();
  return {};
}

UpdateResult<Value> PageUpdates::apply() {
  const auto& config = state_->config;
  const auto& dir = config.dir;
  auto applied = [&]() -> UpdateResult<Value> {
    const auto manifest = VOK_TRY(read_saved(config, dir / "staged"));
    set(with_version("applying", state_->ports.served_revision(), manifest.revision));
    // rollback builds a folder name from the revision, so its form is checked before it is
    // recorded.
    if (!valid_revision(manifest.revision))
      return std::unexpected(UpdateError("invalid pending page revision"));
    VOK_TRY(write_pending(dir, manifest.revision));
    // The swap: "previous" dropped, "active" to "previous", "staged" to "active".
    auto swap = [&]() -> UpdateResult<void> {
      if (steps::present(dir / "previous")) VOK_TRY(steps::remove_tree(dir / "previous"));
      if (steps::present(dir / "active"))
        VOK_TRY(steps::rename_path(dir / "active", dir / "previous"));
      if (auto moved = steps::rename_path(dir / "staged", dir / "active"); !moved) {
        if (steps::present(dir / "previous"))
          (void)steps::rename_path(dir / "previous", dir / "active");
        return moved;
      }
      return {};
    }();
    if (!swap) {
      (void)clear_pending(dir);  // the swap's own failure is the one reported
      return std::unexpected(swap.error());
    }
    if (auto marked = write_high_water(dir, manifest.sequence); !marked) {
      // Reverses the renames, last one first, so the release is in "staged" again and apply can be
      // repeated.
      auto undo = [&]() -> UpdateResult<void> {
        VOK_TRY(steps::rename_path(dir / "active", dir / "staged"));
        if (steps::present(dir / "previous"))
          VOK_TRY(steps::rename_path(dir / "previous", dir / "active"));
        return sync_folder(dir);
      }();
      // The pending record stays in this case, so that active can sort out the folders at the next
      // start.
      if (!undo)
        return std::unexpected(
            UpdateError("high-water write failed: " + marked.error().message() +
                        "; page swap remains pending: " + undo.error().message()));
      VOK_TRY(clear_pending(dir));
      return std::unexpected(marked.error());
    }
    state_->ports.use_release(Release{dir / "active", manifest.revision});
    {
      std::lock_guard lock(state_->lock);
      // Set before the reload, because the reloaded page may call ready before reload returns.
      state_->awaiting = manifest.revision;
    }
    // A failed reload is rolled back at once, and the caller gets the "rolled_back" status instead
    // of an error.
    if (auto reloaded = state_->ports.reload(); !reloaded) {
      VOK_TRY(rollback(manifest.revision));
      return status();
    }
    // The watchdog: unconfirmed after the wait, the swap is undone.
    std::thread([state = state_, self_revision = manifest.revision,
                 wait = state_->timings.confirm]() mutable {
      std::this_thread::sleep_for(wait);
      bool still = false;
      {
        std::lock_guard lock(state->lock);
        // True only while this very revision is unconfirmed. If r-7 was confirmed and r-8 applied
        // during the wait, the watchdog of r-7 finds r-8 and does nothing.
        still = state->awaiting == self_revision;
      }
      if (still) {
        // The service lives for the process; its rollback's failure leaves the status as is.
        PageUpdates again;
        again.state_ = std::move(state);
        (void)again.rollback(self_revision);
      }
    }).detach();
    return status();
  }();
  if (!applied) set(failed(state_->ports.served_revision(), "verification"));
  return applied;
}

UpdateResult<Value> PageUpdates::ready(std::string_view revision) {
  {
    std::lock_guard lock(state_->lock);
    if (!state_->awaiting || *state_->awaiting != revision) return state_->status;
    // If clearing fails, awaiting is still set, so the watchdog goes on to undo the swap.
    VOK_TRY(clear_pending(state_->config.dir));
    state_->awaiting.reset();
  }
  set(with_current("applied", std::string(revision)));
  return status();
}

// Picks the saved release to serve, or none when nothing saved holds up. It renames folders on the
// way, so it must not run during a swap.
std::optional<Release> PageUpdates::active(const Config& config) {
  const auto& dir = config.dir;
  auto chosen = [&]() -> UpdateResult<std::optional<Release>> {
    if (auto pending = VOK_TRY(read_pending(dir))) {
      auto current = read_saved(config, dir / "active");
      // The pending release is not the one in "active", so there is nothing to move aside: with
      // r-8 pending and r-7 active, the record is dropped and r-7 stays in service.
      if (current && current->revision != *pending) {
        VOK_TRY(clear_pending(dir));
      } else {
        // Applied and never confirmed (or unreadable): moved aside, "previous" brought back.
        VOK_TRY(steps::remove_tree(dir / "rejected-startup"));
        if (steps::present(dir / "active"))
          VOK_TRY(steps::rename_path(dir / "active", dir / "rejected-startup"));
        if (steps::present(dir / "previous")) {
          VOK_TRY(read_saved(config, dir / "previous"));
          VOK_TRY(steps::rename_path(dir / "previous", dir / "active"));
        }
        VOK_TRY(clear_pending(dir));
      }
    }
    std::optional<Release> release;
    if (auto current = read_saved(config, dir / "active")) {
      release = Release{dir / "active", current->revision};
    } else if (auto previous = read_saved(config, dir / "previous")) {
      (void)steps::remove_tree(dir / "rejected-startup");
      if (steps::present(dir / "active"))
        (void)steps::rename_path(dir / "active", dir / "rejected-startup");
      // If the rename fails, the verified release is served from "previous" where it lies.
      if (steps::rename_path(dir / "previous", dir / "active"))
        release = Release{dir / "active", previous->revision};
      else
        release = Release{dir / "previous", previous->revision};
    }
    if (release) {
      const auto manifest = VOK_TRY(read_saved(config, release->dir));
      // A missing mark file reads as 0, so the mark is raised to the sequence in use. A higher
      // mark is left alone, which keeps rolled-back releases from returning.
      if (VOK_TRY(read_high_water(dir)) < manifest.sequence)
        VOK_TRY(write_high_water(dir, manifest.sequence));
    }
    return release;
  }();
  if (!chosen) {
    std::fprintf(stderr, "saved page update rejected: %s\n", chosen.error().chain().c_str());
    return std::nullopt;
  }
  return *chosen;
}

}  // namespace vok_update
