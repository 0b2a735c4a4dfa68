// Signed page bundle updates: the check that finds, downloads, verifies and stages a newer
// release; the apply that swaps it in and has the page served from it; the page's
// confirmation, without which (within the watchdog's wait) the swap is undone; and the choice
// at start-up of the saved release to serve, which refuses a release applied and never
// confirmed.
//
// Status (JSON, "state" first): "idle", "checking", "current" {"current"}; "downloading",
// "ready", "applying" {"current", "version"}; "applied" {"current"}; "rolled_back"
// {"current", "failed"}; "failed" {"current", "kind": "check" | "download" | "verification"}.
// "current" is the revision served when the status was set ("embedded" for the built-in page).
//
// A release never reaches the served files unless its manifest's signature, its archive's size
// and digest and every file were checked, and checked again in full from the saved folder.
//
// Threads: one state lock guards the status, the listener, the awaited revision and the
// checking flag; a status is sent to the listener under it, so the page hears them in order.
// Checks run on the caller's thread; the watchdog is a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/json/value_decl.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_update/bundle.hpp"

namespace vok_update {

using Value = vok_core::json::Value;

struct Release {
  std::filesystem::path dir;
  std::string revision;
};

// What the service needs of the page's file table and the window.
struct PagePorts {
  std::function<std::string()> served_revision;             // "embedded" when none
  std::function<void(std::optional<Release>)> use_release;  // none: the built-in page
  std::function<UpdateResult<void>()> reload;               // the main window's page
};

struct PageTimings {
  std::chrono::milliseconds request{30'000};
  std::chrono::milliseconds confirm{7'000};
};

// The failure kind of a check's error, from its outermost message.
std::string_view failure_kind(std::string_view message);
// GET with a byte limit: "download is larger than {limit} bytes" past it; redirects followed
// only to plain HTTPS addresses.
UpdateResult<std::string> bounded_download(const Config& config, const std::string& url,
                                           std::size_t limit, std::chrono::milliseconds timeout,
                                           const vok_os::sync::CancelToken& cancel);

class PageUpdates {
 public:
  static std::shared_ptr<PageUpdates> make(Config config, PagePorts ports,
                                           PageTimings timings = {});

  // The release to serve at start-up, or none (the built-in page); refusals go to standard
  // error as "saved page update rejected: {error}".
  static std::optional<Release> active(const Config& config);

  // One check; a second one while one runs returns at once. Its outcome is the status.
  void check(const vok_os::sync::CancelToken& cancel);
  Value status() const;
  // Sends the status at once, then makes `listener` the one that hears every change.
  void events(std::function<void(const Value&)> listener);
  // Swaps the staged release in: the status, or the error text.
  UpdateResult<Value> apply();
  // The page confirms it runs `revision`.
  UpdateResult<Value> ready(std::string_view revision);
  // Undoes the swap of `revision`.
  UpdateResult<void> rollback(const std::string& revision);

  struct State;

 private:
  PageUpdates() = default;
  void set(Value status);
  std::shared_ptr<State> state_;
};

}  // namespace vok_update
