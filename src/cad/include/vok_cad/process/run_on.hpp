// run_on: the contained process runner of the CAD, Blender and game tools. It runs one build
// program (a CAD Python program under FreeCAD, a Blender render, a Godot pass), each of which
// its caller has wrapped in the sandbox (sandbox.hpp), and returns its exit code and the
// tails of its output; whether a non-zero code is a failure is the caller's decision.
//
// One run, in order:
//   1. the working folder is opened as a Directory (it must exist; nothing starts otherwise);
//   2. the program starts as the leader of a process group of its own, with exactly the
//      spec's environment (none: an empty one), the working folder as its current folder,
//      standard input from the null device; before the program itself starts, four limits
//      are set with soft = hard: file size `max_file_bytes`, 128 open files, CPU time
//      `cpu_seconds`, no core files;
//   3. both outputs are drained concurrently, each keeping its last 4000 bytes;
//   4. ten times a second the working folder is counted (`max_files`, `max_bytes`) and the
//      resident memory of the program's process tree is compared with `memory_bytes`; the
//      spec's timeout (none: 300 seconds) is the deadline;
//   5. whatever the outcome, the whole process group is killed and the child reaped before
//      the run answers, so nothing the program started outlives it.
// Failures: "Build timed out", "Build exceeded its memory limit", the folder limits of
// Directory::usage, "Build error output exceeded 4,000 bytes." (a line break, then the kept
// standard error; this one wins over every other outcome, a successful exit included),
// "Build cancelled" when `cancel` fires, and the system's errors. A quota failure found at
// the moment the child exits is dropped in favour of its exit code; after a zero exit the
// folder is counted once more.
//
// Threads: each run owns its child, its group and two drain threads; runs share nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "vok_cad/error.hpp"
#include "vok_cad/storage/directory.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_cad::process {

// The resource limits of one run.
struct Limits {
  std::uint64_t cpu_seconds = 120;
  std::uint64_t memory_bytes = 2ull << 30;
  std::uint64_t max_files = 128;
  std::uint64_t max_bytes = 64ull << 20;
  std::uint64_t max_file_bytes = 32ull << 20;
};

// The most bytes kept of each output stream.
inline constexpr std::size_t kTail = 4000;

// Runs `spec` (its program, arguments, environment and timeout; its own working folder and
// tail are not used) in `folder` under `limits`. The Run's command list is empty. A
// `call_filter` (call_filter.hpp) is given to the child as descriptor kCallFilterFd.
Result<vok_tools::subprocess::Run> run_on(const std::filesystem::path& folder,
                                          const vok_tools::subprocess::Spec& spec,
                                          const Limits& limits,
                                          const vok_os::sync::CancelToken& cancel,
                                          const vok_os::fs::File* call_filter = nullptr);

// One watch step: the folder's usage within the limits, then the resident memory of the
// process tree of `pid` at most `memory_bytes`. A process that is gone passes.
Result<void> quota(const storage::Directory& folder, pid_t pid, std::uint64_t memory_bytes,
                   std::uint64_t max_files, std::uint64_t max_bytes);

// The resident bytes of `pid` and every process below it (their /proc entries); none when
// `pid` is gone.
Result<std::optional<std::uint64_t>> tree_resident(pid_t pid);

}  // namespace vok_cad::process
