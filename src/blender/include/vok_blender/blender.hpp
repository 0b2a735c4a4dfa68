// Blender: the Blender tool's shared state (the store folder "<store>/blender" and its two
// locks), the pinned engine and its installation, and the render job.
//
// The pinned engine is one exact Blender build: by default this computer's system Blender
// (Debian's 3.4.1 at /usr/bin/blender, run headless), proved by its exact size and SHA-256
// before first use and again before every render; with a download address configured, exactly those
// bytes are downloaded instead (streamed, counted, hashed, cut off past the pinned size) and
// installed as the engine's own program. Either way the installed engine folder "blender-3.4.1"
// holds the record "program" (the proved program's path) and the marker "VERIFIED" (exactly
// "3.4.1"), written last after every proof passed; the folder reaches its final name by one rename,
// so an interrupted installation never reads as ready.
//
// Store layout: cad.lock (the lock file), blender-3.4.1/ (the engine), jobs/render-XXXXXX
// (render stages), blender-setup-XXXXXX (an installation's stage). `clean` removes the render
// stages and every left-over installation stage.
//
// Locks: `busy` (one Blender job per process; installation and render wait for it, removal
// refuses: "Blender is busy. Retry when it finishes") then the store's lock file (across
// processes: "Blender is in use by another VOK window. Retry when it finishes"). Both are
// held until the job ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vok_cad/error.hpp"
#include "vok_cad/storage/directory.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_tools/action_output.hpp"

namespace vok_blender {

using vok_cad::Error;
template <class T>
using Result = vok_cad::Result<T>;
using Value = nlohmann::ordered_json;

// The pinned engine.
struct Pins {
  std::string version = "3.4.1";
  std::filesystem::path program = "/usr/bin/blender";
  std::uint64_t size = 89112064;
  std::string sha256 = "4f4a7cd28cfd806d5b834edbc7b4485b1221007bceef40b9076c439b32377985";
  // Where the pinned build is downloaded from; none: the system's program is the pinned one.
  std::optional<std::string> download;
};

// The lock file of one job and the busy lock's guard (released in this order at the end).
struct Hold {
  vok_os::fs::File lock;
  std::optional<vok_os::sync::Mutex<>::Guard> busy;
};

class Blender {
 public:
  static std::shared_ptr<Blender> create(const std::filesystem::path& store_root, Pins pins = {});

  const std::filesystem::path& root() const { return root_; }
  const Pins& pins() const { return pins_; }
  std::string engine_folder() const { return "blender-" + pins_.version; }

  // Waits for the busy lock, then takes the lock file.
  Result<Hold> wait(const vok_os::sync::CancelToken& cancel);
  // Takes the busy lock without waiting, then the lock file.
  Result<Hold> try_hold();

  // Whether the installed engine may be used: VERIFIED holds exactly the version and the
  // recorded program is a regular file. Reads only; no lock.
  bool ready() const;
  // The recorded program of a ready engine.
  Result<std::filesystem::path> program() const;
  // The recorded program once its bytes are proved again (the system's program may have been
  // replaced since setup): "Blender is not installed. Request blender.prepare first" otherwise.
  Result<std::filesystem::path> proved() const;
  // Removes the render stages and left-over installation stages.
  Result<void> clean() const;
  // The installation (callers hold both locks): {"ready": true, "changed": false} or
  // {"ready": true, "version", "changed": true}.
  Result<Value> prepare(const vok_os::sync::CancelToken& cancel);
  // Removes the installed engine (callers hold both locks): {"removed": true}.
  Result<Value> remove();

 private:
  Blender(std::filesystem::path root, Pins pins) : root_(std::move(root)), pins_(std::move(pins)) {}
  Result<Hold> hold(std::optional<vok_os::sync::Mutex<>::Guard> busy);

  std::filesystem::path root_;
  Pins pins_;
  vok_os::sync::Mutex<> busy_;
};

// The render job of `blender.render`: the scene request, the project folder (none: "Select a
// project folder first"), Blender in the sandbox, the checks of what came back, and the four
// files in a new folder blender/<name> (or <name>-2 ... <name>-999) of the project.
Result<vok_tools::ActionOutput> render(Blender& blender, const Value& input,
                                       const std::optional<std::filesystem::path>& project,
                                       const vok_os::sync::CancelToken& cancel);

// The driver program's text for a Blender of `version` ("3.4.1").
std::string driver(std::string_view version);

}  // namespace vok_blender
