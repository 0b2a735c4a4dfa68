// Chrome: one running Chromium-family browser and its DevTools connection, shared by
// reference count between the browser service, its pages and the person's views.
//
// The browser is started as the leader of a process group of its own, on a profile folder
// of its own, and speaks DevTools over --remote-debugging-pipe: requests go to its
// descriptor 3 and replies and events come from its descriptor 4, each message ended by a
// NUL byte. No port is opened, so no other local program can attach to a browser (the
// person's signed-in one above all). A writer thread sends queued requests in order, one
// whole message at a time; a reader thread routes replies to their calls and buffers
// events (wire.hpp).
//
// Lifetime: releasing the last reference kills the browser's whole process group, then its
// main process, and joins both threads. A browser also ends by itself when this program
// dies, however it dies: its pipe closes, and its main process has a parent-death signal.
// Browsers left by a killed program that are still running are swept by `sweep_profiles`.
//
// Thread safety: every operation may be called from any thread, `call` by any number of
// threads at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_browser/cdp/wire.hpp"
#include "vok_browser/result.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_os::process {
class Child;
}  // namespace vok_os::process

namespace vok_browser::cdp {

// The browser executable. VOK_BROWSER_BIN, when set: its value if that names an existing
// regular file (links followed), else none, without any search. Unset: the first of
// google-chrome-stable, google-chrome, microsoft-edge-stable, brave-browser, chromium and
// chromium-browser found on PATH.
std::optional<std::filesystem::path> find_browser(const vok_os::env::Vars& vars);

struct LaunchOptions {
  std::filesystem::path exe;
  std::filesystem::path profile{};  // created 0700 with its parents when missing
  bool headless = true;
  // Arguments placed before the first page's address (the service's resolver rules).
  std::vector<std::string> extra{};
  // How long the browser may take to answer its first request.
  std::chrono::milliseconds start_limit = std::chrono::seconds(10);
};

// The browser's arguments for a launch, without the program. `as_root` adds --no-sandbox,
// which Chromium needs to run as root at all.
std::vector<std::string> launch_arguments(const LaunchOptions& options, bool as_root);

// Kills what is left of browsers that ran on profile folders directly under `root`: every
// process whose --user-data-dir is such a folder and whose process group was given up by
// the program that started it (its leader is gone or was handed to init). Browsers of
// living programs, this one included, are left alone. Returns how many groups it killed. A
// root without a profile folder is not swept at all (no process is read).
std::size_t sweep_profiles(const std::filesystem::path& root);

class Chrome {
 public:
  // Starts a browser and waits for its first answer. Errors: "profile folder {}: {}",
  // "could not start {}: {}", "the browser did not start within 10 s" (the process is
  // killed). Logs one line when the browser is given --no-sandbox because this program
  // runs as root.
  static Result<std::shared_ptr<Chrome>> launch(const LaunchOptions& options);

  // A connection over two descriptors without a process of its own (tests play the
  // browser's side of the pipe).
  static std::shared_ptr<Chrome> over(vok_os::fs::File to_browser, vok_os::fs::File from_browser);

  Chrome(const Chrome&) = delete;
  Chrome& operator=(const Chrome&) = delete;
  ~Chrome();

  // True while the browser's main process runs and its connection is open. A browser
  // whose connection ended can never answer again, so it counts as gone.
  bool alive();

  // Ends the browser now, whoever still holds it: kills its process group and waits, up to
  // 2 s, until no process of it is left (a killed main process leaves helpers that still
  // write into the profile for a moment). The connection stays until the last reference
  // goes. A browser started again on the same profile, or on a new one while the old
  // folder is removed, waits for this first.
  void end();

  // Sends one command and waits for its answer: the reply's "result" (null when it has
  // none), or "{method}: {error}" with the browser's message ("error" when it gave none),
  // "{method}: the browser closed" when the connection ended, "{method}: the browser did
  // not answer" after the call limit (30 s), "the browser closed" when the connection was
  // already gone. Cancelling gives up the call ("{method}: cancelled").
  Result<Json> call(std::string_view method, Json params,
                    std::optional<std::string_view> session = std::nullopt,
                    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

  // Takes out of the buffered events the newest "Target.targetCreated" of a page that
  // `opener` opened in browser context `context`, and gives its target id.
  std::optional<std::string> take_popup(std::string_view context, std::string_view opener);

  // Whether the browser announced that this target was destroyed or crashed, or that this
  // session was detached from it.
  bool gone(std::string_view target, std::string_view session);

  // The main process id; none for a connection without a process.
  std::optional<pid_t> pid() const { return pid_; }

  // The call limit (30 s); tests shorten it.
  void set_call_limit(std::chrono::milliseconds limit) { call_limit_ = limit; }

  struct Inner;

 private:
  explicit Chrome(std::unique_ptr<Inner> inner);
  Result<Json> call_until(std::string_view method, Json params,
                          std::optional<std::string_view> session,
                          const vok_os::sync::CancelToken& cancel, std::chrono::milliseconds limit);

  std::unique_ptr<Inner> inner_;
  std::optional<pid_t> pid_;
  // The next request id (the browser takes ids that fit a 32-bit integer only).
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_ =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  std::chrono::milliseconds call_limit_ = std::chrono::seconds(30);
};

}  // namespace vok_browser::cdp
