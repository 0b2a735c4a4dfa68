// The computer tool's native worker: one thread, "vok-computer-native", owns the engine's
// Linux platform (the accessibility bus, the X display, XTEST) and the retained elements of
// the last look; `Reduzuv` handles queue one-shot jobs to it (at most 16 waiting; the 17th is
// refused at once) and wait at most 12 s for each reply, or until the caller of the handle's
// permit is cancelled (a job that has not started by then never does). Every job first checks its
// `Authority`: the operation permit of the handle that queued it, the caller still waiting,
// and, for actions on an element, the epoch of the look that made it. Native work uses
// deadlines of 8000 ms. The apps, the focused window and the access check are not queued: they
// run on their caller's thread over desktop connections of their own, shared by the handles of
// one worker and used by one caller at a time.
//
// The worker remembers the last look or picture (its window, root and focused elements, the
// epoch it was made under) and the window the last `open` brought forward. Keys go only to
// that window while it has the focus, typing only into the looked-at focused field inside it,
// pointer events only to the observed window while it is where it was, in front and under the
// point; keys, opens and pointer events hold the desktop's interaction lease. Each snapshot
// keeps only the native objects the elements still held need.
//
// Failures are texts for the model; texts of engine errors end with " [delivery=<...>]".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_computer/screen.hpp"

namespace vok_computer::desktop {

struct Epoch {
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  std::uint64_t expected = 0;
  // "Computer authorization expired before native dispatch [delivery=NotDelivered]".
  Text<void> check() const;
};

struct Authority {
  OperationPermit permit;
  std::shared_ptr<std::atomic<bool>> live;
  std::optional<Epoch> epoch;
  Text<void> check() const;
};

class Worker;
struct Queue;
struct Direct;
class NativeControl;

// How many native objects one look may keep of its own before it is refused ("Native
// retained-object observation limit exceeded") and what it captured is let go.
inline constexpr std::uint64_t kLookCaptureLimit = 6000;

class Reduzuv final : public Screen, public std::enable_shared_from_this<Reduzuv> {
 public:
  // Starts the native thread; `state_folder` holds the engine's lease (the store folder).
  // `capture_limit` bounds one look's own native objects (a test gives a small one).
  static std::shared_ptr<Reduzuv> start(std::filesystem::path state_folder,
                                        std::uint64_t capture_limit = kLookCaptureLimit);
  ~Reduzuv() override;

  std::shared_ptr<Screen> scoped(std::shared_ptr<std::atomic<std::uint64_t>> epoch,
                                 std::uint64_t expected, std::shared_ptr<std::atomic<bool>> alive,
                                 vok_os::sync::CancelToken cancel) override;
  OperationPermit operation_permit() override { return permit_; }
  std::optional<std::string> access() override;
  void request_access() override {}
  Answer<std::vector<App>> apps() override;
  Answer<WindowMetadata> window_metadata(const std::string& app) override;
  Answer<Look> look(const std::string& app) override;
  Answer<std::vector<Look>> recovery_looks(const std::string& app, const std::string& window,
                                           const std::string& conversation,
                                           const std::string& composer) override;
  Answer<void> open(const std::string& app) override;
  Answer<void> keys(const std::string& keys) override;
  Answer<void> keys_in_window(const std::string& keys, const std::string& window) override;
  Answer<void> type_text(const std::string& text) override;
  std::optional<std::chrono::milliseconds> since_input() override;
  Answer<Menu> menu(const std::string& app, const std::vector<std::string>& names) override;
  Answer<Frame> window_frame(const std::string& app) override;
  Answer<void> scroll(const Frame& area, double amount) override;
  Answer<void> pointer(ClickKind kind, double x, double y) override;
  Answer<Shot> capture(const std::string& app, std::uint32_t limit) override;

 private:
  // Made by start and scoped only.
  Reduzuv(std::shared_ptr<Queue> queue, std::shared_ptr<Direct> direct, OperationPermit permit);

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Direct> direct_;
  OperationPermit permit_;
};

}  // namespace vok_computer::desktop
