// The sandbox of the build programs (a CAD program, a Blender render, a Godot pass): the
// command line that starts a program under bubblewrap with no network, the system folders,
// the caller's read-only folders and one writable stage, and nothing else of the computer;
// and the build programs' system-call filter (call_filter.hpp).
//
// It is the code-run tool's sandbox (vok_exec::sandbox::bwrap::base_args: new user, network
// and PID namespaces, a session of its own, /usr and /etc read-only, /proc, a minimal /dev,
// and, when the program runs as root, an unprivileged user inside with root's private files
// of /etc hidden) with fewer openings: no project folder and no work folder, only the stage,
// bound writable; the root is read-only, so a write anywhere else fails with EROFS. Limits
// come from the runner (run_on), which sets them before bubblewrap starts; every process of
// the sandbox inherits them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vok_cad/error.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_cad::process {

using Env = std::vector<std::pair<std::string, std::string>>;

// What one sandboxed run may touch.
struct Confinement {
  std::filesystem::path stage;                  // the only writable folder (canonical)
  std::vector<std::filesystem::path> readable;  // further folders it may read
  // Whether bubblewrap loads the contained programs' call filter (call_filter.hpp) from
  // descriptor kCallFilterFd, which the runner passes (run_on's `call_filter`).
  bool call_filter = false;
};

// The bubblewrap program of this computer, when its sandbox works here (probed once per
// process): "Sandboxed builds need bubblewrap on this computer" otherwise.
Result<std::filesystem::path> bubblewrap();

// The spec of `program` with `args` inside the sandbox at `bwrap`: the program starts in the
// stage with exactly `env` and `timeout`.
vok_tools::subprocess::Spec confined(const std::filesystem::path& bwrap,
                                     const Confinement& confinement,
                                     const std::filesystem::path& program,
                                     std::span<const std::string> args, Env env,
                                     std::optional<std::chrono::nanoseconds> timeout);

}  // namespace vok_cad::process
