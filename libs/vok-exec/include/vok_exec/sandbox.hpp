// The sandbox of a code run: what one run may touch (`Bounds`), the command line that starts
// the runtime's interpreter inside the sandbox, the run's base environment, and the project's
// protected dot-folders.
//
// Two command lines are built from the same bounds:
//   - `macos::wrap`: the macOS `sandbox-exec` profile (deny by default, the system, project,
//     work folder and runtime folders readable, only the project and the work folder
//     writable, the protected dot-folders and the network denied). It names the run's own
//     paths only through "-D" parameters.
//   - `bwrap::wrap`: the same limits with bubblewrap on Linux: new user, network and PID
//     namespaces (so no network, and every process of the run dies with it), a new session,
//     the system folders read-only, the project and the work folder writable, the runtime's
//     folders read-only, every protected dot-folder read-only (an existing folder or file
//     bound over itself, any other entry but a link behind /dev/null, an absent one as an
//     empty read-only mount point), nothing else of the computer (the person's home folder is
//     not there), and resource limits set by `prlimit` before the interpreter starts. A
//     protected name that is a symbolic link cannot be kept so (see `linked_kept`): no run
//     starts in such a project.
// `Sandbox::native` chooses the one this computer has; on Linux that is bubblewrap, and only
// when a probe run with the run's own namespaces succeeds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_runtime/approval/protected_folders.hpp"

namespace vok_exec::sandbox {

using Env = std::vector<std::pair<std::string, std::string>>;

// The protected dot-folders of a project, in this order.
inline constexpr const auto& KEPT_FOLDERS = vok_runtime::approval::kProtectedFolders;
// The system folders the macOS profile lets a run read.
inline constexpr std::array<std::string_view, 8> SYSTEM_PATHS = {
    "/usr", "/System", "/Library", "/bin", "/sbin", "/opt/homebrew", "/private/etc", "/dev"};

// What one run may touch.
struct Bounds {
  std::filesystem::path project;                // the canonical project folder
  std::filesystem::path scratch;                // the run's work folder
  std::vector<std::filesystem::path> readable;  // further folders it may read
};

// A command line: the program to start and its arguments.
struct Wrapped {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The resource limits of a run on Linux (each applies to every process of the run).
struct Limits {
  std::uint64_t address_space = 8ull << 30;  // bytes of virtual memory per process
  std::uint64_t processes = 256;             // processes and threads of the run
  std::uint64_t file_size = 2ull << 30;      // bytes of the largest file written
  std::uint64_t cpu_seconds = 3600;          // processor time per process
  std::uint64_t open_files = 1024;           // descriptors per process
};

// "HOME" = home, "TMPDIR" = home + "/", "LANG" = "en_US.UTF-8", "PATH" = bin (when given),
// "/usr/bin", "/bin" joined by ":".
Env base_env(const std::filesystem::path& home, const std::optional<std::filesystem::path>& bin);

// The KEPT_FOLDERS of the project (joined to it unchanged) of which nothing is there, not
// even a dangling link.
std::vector<std::filesystem::path> absent_kept(const std::filesystem::path& project);

// The KEPT_FOLDERS of the project (joined to it unchanged) that are symbolic links, a
// dangling one included. bubblewrap cannot keep such a name: a mount never sits on a link, so
// in the writable project a run could remove it and make a real folder of that name, which
// the person's tools outside then read, or write through it into a folder of the project.
std::vector<std::filesystem::path> linked_kept(const std::filesystem::path& project);

// After a run: removes each path that is an empty folder now, which is the empty read-only
// mount point the sandbox made for a protected folder that was absent. A path that holds
// anything, or is not a folder, did not come from the run (the run could not write there)
// and is left alone. Answers the names removed.
std::vector<std::string> remove_created(std::span<const std::filesystem::path> paths);

// The parameter value of a path: canonical when it can be made so, else unchanged, as text
// (invalid UTF-8 replaced).
std::string param_value(const std::filesystem::path& path);

namespace macos {

// The profile text and its parameters (name, value) in the order PROJECT, SCRATCH, READ0…,
// KEPT0…KEPT8.
std::pair<std::string, Env> profile(const Bounds& bounds);

// "-p", the profile, then "-D" "NAME=value" for each parameter, the program and its args;
// the program to start is `sandbox`.
Wrapped wrap(const std::filesystem::path& sandbox, const Bounds& bounds,
             const std::filesystem::path& program, std::span<const std::string> args);

}  // namespace macos

namespace bwrap {

// The bubblewrap options every run and the probe share: the namespaces, the session, the
// system folders read-only, /proc, /dev and the read-only root. When the program runs as root,
// the run is user and group 65534 inside its namespace, and every file of /etc that others may
// not read is hidden behind /dev/null (every such folder behind an empty read-only one): the
// namespace maps the run back to root outside, whose owner bits would still let it read them.
std::vector<std::string> base_args();

// The command line that starts `program` with `args` under bubblewrap at `bwrap` within the
// bounds. `absent` lists the protected folders that do not exist (from absent_kept): each
// becomes an empty read-only mount point; every other protected folder that is a real folder
// or file is bound read-only over itself, and one that is anything else but a link (a FIFO, a
// socket, a device) is behind a read-only /dev/null, so the run can neither replace it nor
// reach what it leads to. A link gets no mount (the caller refuses the run, see
// `linked_kept`). The interpreter starts under `prlimit` (at `prlimit`) with `limits`.
Wrapped wrap(const std::filesystem::path& bwrap, const Bounds& bounds,
             std::span<const std::filesystem::path> absent, const std::filesystem::path& program,
             std::span<const std::string> args, const Limits& limits = {},
             const std::filesystem::path& prlimit = "/usr/bin/prlimit");

}  // namespace bwrap

}  // namespace vok_exec::sandbox

namespace vok_exec {

// The sandbox program of this computer and how it is driven.
struct Sandbox {
  enum class Kind { macos, bubblewrap };
  std::filesystem::path program;
  Kind kind = Kind::bubblewrap;
  // Where a run's own "pids" control group is made, when the process limit alone does not
  // bound a run: the kernel does not apply it to the real root user, so an application that
  // runs as root bounds each run's processes with a control group instead. None otherwise.
  std::optional<std::filesystem::path> pids_cgroups;

  // macOS: "/usr/bin/sandbox-exec" when it is a regular file. Elsewhere: bubblewrap found on
  // the PATH when a probe run in the run's namespaces succeeds and `prlimit` is there. The
  // probe runs once per process.
  static std::optional<Sandbox> native();
  // Starts `native`'s question on a thread of its own, when nobody asked it yet, and returns
  // at once: the probe then overlaps the rest of a start, and whoever calls `native` meanwhile
  // waits for its answer. A thread that cannot be had leaves the question to `native`.
  static void ask_ahead();
  // bubblewrap at `program` when a probe run succeeds (no caching).
  static std::optional<Sandbox> bubblewrap_at(const std::filesystem::path& program);

  // The command line of one run (see the two wrap functions). With `cgroup`, a shell first
  // moves itself into that control group and then becomes the sandbox program, so that every
  // process of the run is counted there from its start.
  sandbox::Wrapped wrap(const sandbox::Bounds& bounds,
                        std::span<const std::filesystem::path> absent,
                        const std::filesystem::path& interpreter, std::span<const std::string> args,
                        const std::optional<std::filesystem::path>& cgroup = std::nullopt) const;

  // The writable "pids" control group hierarchy of this computer (cgroup v2 with the pids
  // controller, or v1's pids hierarchy), when this process runs as root; none otherwise.
  static std::optional<std::filesystem::path> root_pids_cgroups();
};

}  // namespace vok_exec
