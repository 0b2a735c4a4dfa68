// Cad: the CAD tool's shared state, made once per process and shared by the tool adapter
// (tools.hpp) and the window handlers (handlers.hpp): where the CAD environment lives, which
// FreeCAD is pinned, who may change the store, which setup step runs and which window hears
// about it.
//
// The store is "<store root>/exec"; inside it:
//   cad-v1/            the CAD environment: its notices, its readiness record, tmp/ (the
//                      warm-up check's stage)
//   cad-v1/ready.json  {"contract", "interpreter", "bytes"}: written last by `prepare`,
//                      deleted first by `prepare` and `remove`; absent means not ready
//   cad.lock           the store's lock file (never removed)
//   cad-jobs/          the build folders, removed and made anew at every build
//   cad-skills/cad/SKILL.md
//   cad-pending.json   an unfinished publication (publish.hpp)
//
// Readiness is never a remembered flag: `ready` reads the record, compares its contract with
// the one this program wants, hashes the pinned FreeCAD program again and proves that neither
// folder was replaced meanwhile. Any problem reads as not ready; it never fails.
//
// Lease: the exclusive right to change the store: the in-process gate (waited for, or refused
// with "CAD is in use. Try again when it finishes") and the exclusive flock of cad.lock
// ("CAD is in use by another VOK window"), taken in that order; `busy` is true while a lease
// is held, and dropping one sends a "reduzuv:cad" event.
//
// Threads: every member may be called from any thread. The emitter's mutex is always taken
// before the phase's (emit computes the state, which reads the phase).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_cad/error.hpp"
#include "vok_cad/pins.hpp"
#include "vok_cad/storage/directory.hpp"
#include "vok_host/feed.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_cad {

using Value = nlohmann::ordered_json;

inline constexpr std::string_view kProfile = "cad-v1";
inline constexpr std::string_view kJobs = "cad-jobs";  // the build folders (see above)
inline constexpr std::string_view kEvent = "reduzuv:cad";

// The byte size of the folder `path` (links not followed; unreadable entries count 0).
std::uint64_t size(const std::filesystem::path& path);
// The contract object of an environment made for `pins` by this program version.
Value wanted(const Pins& pins);

class Cad;

class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;
  ~Lease();

  // The store folder, opened (created) when the lease was taken.
  const storage::Directory& root() const { return root_; }

 private:
  friend class Cad;
  Lease(std::shared_ptr<Cad> cad, storage::Directory root, vok_os::fs::File lock,
        vok_os::sync::Mutex<>::Guard gate)
      : cad_(std::move(cad)),
        root_(std::move(root)),
        lock_(std::move(lock)),
        gate_(std::move(gate)) {}
  std::shared_ptr<Cad> cad_;
  storage::Directory root_;
  vok_os::fs::File lock_;
  std::optional<vok_os::sync::Mutex<>::Guard> gate_;
};

class Cad : public std::enable_shared_from_this<Cad> {
 public:
  // The state over "<store_root>/exec"; touches no file.
  static std::shared_ptr<Cad> create(const std::filesystem::path& store_root, Pins pins = {});

  const std::filesystem::path& store() const { return store_; }
  const Pins& pins() const { return pins_; }

  // Whether the installed environment may be used (see above). Never fails.
  bool ready() const;
  // {"supported": true, "ready", "busy", "phase", "bytes", "present"}.
  Value state() const;
  // Replaces the phase text, then emits.
  void phase(std::string text);
  // Sends "reduzuv:cad" with the state to the attached window, if any.
  void emit() const;
  // From now on events go to this window (the last one that asked for the state).
  void attach(vok_host::Emitter emitter);
  bool busy() const { return busy_.load(); }

  // The store's lease (see above); `wait` queues behind this process's other CAD work.
  Result<Lease> lease(bool wait, const vok_os::sync::CancelToken& cancel);

  // Sets the environment up: {"ready": true, "changed": false} when it was ready already,
  // else checks the pinned FreeCAD, writes the notices, runs the warm-up check in the
  // sandbox and writes the readiness record: {"ready": true, "changed": true}.
  Result<Value> prepare(const vok_os::sync::CancelToken& cancel);
  // Removes the environment and the build folders (never a project's models): {"removed":
  // true}, also when nothing was installed. Never waits for other CAD work.
  Result<Value> remove(const vok_os::sync::CancelToken& cancel);

 private:
  friend class Lease;
  Cad(std::filesystem::path store, Pins pins) : store_(std::move(store)), pins_(std::move(pins)) {}

  std::filesystem::path store_;
  Pins pins_;
  vok_os::sync::Mutex<> gate_;
  mutable std::mutex phase_mutex_;
  std::string phase_;
  mutable std::mutex emitter_mutex_;
  std::optional<vok_host::Emitter> emitter_;
  std::atomic<bool> busy_{false};
};

}  // namespace vok_cad
