// The run folder of one code run: made by `prepare` just before the sandboxed program starts
// and removed right after `finish` has collected its results.
//
// Layout inside the runs folder:
//   <32 hex digits>/          the run folder, owner-only
//     work/                   the work folder: the only part the program may write
//       <code file>           the program text
//       tmp/                  the run's home and temporary folder, with the runtime's seeds
//     before/                 the project snapshot's copies (out of the program's reach)
//
// `prepare` refuses a project where the Linux sandbox cannot keep a protected name (one that
// is a symbolic link, see sandbox::linked_kept), then makes the folder, writes the program,
// copies the seeds, builds the sandboxed command line and environment and takes a snapshot of
// the project. `finish` removes the mount points the sandbox made for absent protected
// folders, works out what the run wrote, changed and removed in the project, and builds the
// tool's result. A `Scratch` guard owns the run folder from its creation on, so every way out
// removes it.
//
// Both steps block on the file system; they read the run's token at fixed points and stop
// with "code run cancelled".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_exec/runtime.hpp"
#include "vok_exec/sandbox.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/folder/snapshot.hpp"
#include "vok_tools/action_output.hpp"
#include "vok_tools/error.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_exec {

// Written files named in a result, and those returned with their content (each at most
// kCaptureBytes).
inline constexpr std::size_t kNamedFiles = 50;
inline constexpr std::size_t kCapturedFiles = 20;
inline constexpr std::uint64_t kCaptureBytes = 26'214'400;

// The guard of one run folder: dropping it removes the folder, unlocking read-only folders
// the program left when a first removal is refused. A failure is only logged.
class Scratch {
 public:
  explicit Scratch(std::filesystem::path root) : root_(std::move(root)) {}
  Scratch(Scratch&& other) noexcept : root_(std::exchange(other.root_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The control group of one run (see Sandbox::pids_cgroups): removed when the guard goes, after
// the run's processes are gone.
class RunCgroup {
 public:
  RunCgroup() = default;
  explicit RunCgroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  RunCgroup(RunCgroup&& other) noexcept : dir_(std::exchange(other.dir_, std::nullopt)) {}
  RunCgroup& operator=(RunCgroup&& other) noexcept {
    std::swap(dir_, other.dir_);
    return *this;
  }
  ~RunCgroup();
  const std::optional<std::filesystem::path>& dir() const { return dir_; }

 private:
  std::optional<std::filesystem::path> dir_;
};

// What `prepare` hands to the run and to `finish`. `scratch` is the last member, so it is
// destroyed first: the run folder goes away with the Prepared.
struct Prepared {
  std::filesystem::path project;                         // canonical; the working folder
  std::filesystem::path program;                         // the sandbox program
  std::vector<std::string> args;                         // its arguments
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment
  std::vector<std::filesystem::path> absent;             // protected folders absent before
  vok_runtime::folder::Before before;                    // the snapshot
  std::string file;                                      // the code file's name
  RunCgroup cgroup;
  Scratch scratch;
};

// Tool "code run cancelled" when the token has fired.
vok_tools::Status check_cancel(const vok_os::sync::CancelToken& token);

// Copies the folder `source` into `target`, never following a link: files with their
// permission bits (one already in the target is replaced), folders entry by entry, and a
// link as a link with the same text, so what it names is resolved where the copy is used
// (inside a run, only what the sandbox shows). Sockets, pipes and devices are left out:
// opening a FIFO to copy it would block the run's preparation without end, and a device would
// be read without bound. Nothing happens when the source is not a folder (a link to one included).
vok_os::IoResult<void> copy_dir(const std::filesystem::path& source,
                                const std::filesystem::path& target);

// Makes `folder` and every folder below it owner-readable, -writable and -searchable
// (links are not followed); never fails.
void unlock(const std::filesystem::path& folder);

vok_tools::Result<Prepared> prepare(const Sandbox& sandbox, const std::filesystem::path& runs,
                                    const std::filesystem::path& project, std::string_view code,
                                    const Launch& launch, const vok_os::sync::CancelToken& token);

vok_tools::Result<vok_tools::ActionOutput> finish(
    Prepared prepared,
    vok_core::Expected<vok_tools::subprocess::Run, vok_tools::AdapterError> outcome,
    std::chrono::system_clock::time_point start, std::uint64_t timeout_secs,
    std::string_view runtime, const vok_os::sync::CancelToken& token);

}  // namespace vok_exec
