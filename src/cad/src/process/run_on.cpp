// The contained process runner (run_on.hpp).
//
// The limits are set in the child before the program is executed, so a limit that cannot be
// set fails the start with the system's error. The memory watch adds up
// the resident memory of the whole process tree, because the direct child is the sandbox
// program, which does little itself.
#include "vok_cad/process/run_on.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "vok_cad/process/call_filter.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_cad::process {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kDefaultDeadline = std::chrono::seconds(300);

// The tail of one output stream, filled by its drain thread.
struct Tail {
  std::string bytes;
  bool truncated = false;
  std::optional<Error> error;
};

void drain(vok_os::fs::File pipe, Tail& tail) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      tail.error = Error::last_os_error();
      return;
    }
    if (n == 0) return;
    tail.bytes.append(buffer, static_cast<std::size_t>(n));
    if (tail.bytes.size() > kTail) {
      tail.bytes.erase(0, tail.bytes.size() - kTail);
      tail.truncated = true;
    }
  }
}

// The drains of one run; joined exactly once, also on an early return.
struct Drains {
  Tail out, err;
  std::thread out_thread, err_thread;
  ~Drains() { join(); }
  void join() {
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }
};

int code_of(const vok_os::process::ExitStatus& status) {
  return status.code().value_or(-1);
}

// The child processes of `pid`, from each of its threads' "children" lists.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    pid_t child = 0;
    while (in >> child) out.push_back(child);
  }
  return out;
}

}  // namespace

Result<std::optional<std::uint64_t>> tree_resident(pid_t pid) {
  static const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t total = 0;
  bool seen = false;
  std::vector<pid_t> todo{pid};
  // Bounded: a process tree of a sandbox holds at most a few hundred processes, and the walk
  // stops after 4096 in any case.
  for (std::size_t i = 0; i < todo.size() && i < 4096; ++i) {
    std::ifstream statm(fmt::format("/proc/{}/statm", todo[i]));
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) {
      if (i == 0) {
        // The child itself: gone is a pass; present but unreadable is a failure.
        if (::kill(pid, 0) != 0) return std::nullopt;
        return std::unexpected(Error(fmt::format("Cannot check CAD memory use (0/2): {}",
                                                 std::strerror(errno ? errno : EIO))));
      }
      continue;  // a descendant that just ended
    }
    seen = true;
    total += resident * static_cast<std::uint64_t>(page);
    auto more = children_of(todo[i]);
    todo.insert(todo.end(), more.begin(), more.end());
  }
  if (!seen) return std::nullopt;
  return total;
}

Result<void> quota(const storage::Directory& folder, pid_t pid, std::uint64_t memory_bytes,
                   std::uint64_t max_files, std::uint64_t max_bytes) {
  VOK_TRY(folder.usage(max_files, max_bytes));
  const auto resident = VOK_TRY(tree_resident(pid));
  if (resident && *resident > memory_bytes)
    return std::unexpected(Error("Build exceeded its memory limit"));
  return {};
}

Result<vok_tools::subprocess::Run> run_on(const std::filesystem::path& folder,
                                          const vok_tools::subprocess::Spec& spec,
                                          const Limits& limits,
                                          const vok_os::sync::CancelToken& cancel,
                                          const vok_os::fs::File* call_filter) {
  auto dir = VOK_TRY(storage::Directory::root(folder, false));

  auto command = vok_os::process::command(spec.program);
  command.args(spec.args)
      .resource_limit(RLIMIT_FSIZE, limits.max_file_bytes)
      .resource_limit(RLIMIT_NOFILE, 128)
      .resource_limit(RLIMIT_CPU, limits.cpu_seconds)
      .resource_limit(RLIMIT_CORE, 0);
  command.env_clear();
  if (spec.env)
    for (const auto& [key, value] : *spec.env) command.env(key, value);
  command.current_dir(folder)
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped})
      .kill_on_drop(true);
  if (call_filter) command.pass_fd(kCallFilterFd, call_filter->fd());
  auto child = command.spawn();
  if (!child) return std::unexpected(Error(child.error()));
  const auto pid = child->id();
  if (!pid) return std::unexpected(Error("Build process did not start"));
  // Declared before the group's owner, so that on every way out the group is killed before
  // the drains are joined (a live program would hold its pipes open).
  Drains drains;
  vok_os::process::Tree tree(*child);

  if (auto out = child->take_stdout())
    drains.out_thread = std::thread(drain, std::move(*out), std::ref(drains.out));
  if (auto err = child->take_stderr())
    drains.err_thread = std::thread(drain, std::move(*err), std::ref(drains.err));

  const auto deadline =
      Clock::now() + (spec.timeout ? std::chrono::duration_cast<Clock::duration>(*spec.timeout)
                                   : std::chrono::duration_cast<Clock::duration>(kDefaultDeadline));
  // The outcome: the child exited (its code is read once it is reaped), or the failure that
  // ended the run.
  struct Exited {};
  std::variant<Exited, Error> outcome = Exited{};
  while (true) {
    if (auto checked = quota(dir, *pid, limits.memory_bytes, limits.max_files, limits.max_bytes);
        !checked) {
      auto ended = child->wait_ended(vok_os::sync::CancelToken::never(), Clock::now());
      if (!ended) return std::unexpected(Error(ended.error()));
      // A child that exited meanwhile keeps its exit code.
      if (!*ended) outcome = std::move(checked.error());
      break;
    }
    const auto next = std::min(deadline, Clock::now() + kTick);
    auto ended = child->wait_ended(cancel, next);
    if (!ended) return std::unexpected(Error(ended.error()));
    if (*ended) break;
    if (cancel.cancelled()) {
      outcome = Error("Build cancelled");
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = Error("Build timed out");
      break;
    }
  }

  // Everything the program started in its group goes with it, a normal exit included; the
  // child has not been reaped yet, so the group's number is still its own.
  tree.terminate();
  auto status = child->wait(vok_os::sync::CancelToken::never());
  if (!status) return std::unexpected(Error(status.error()));
  (void)tree.stop(vok_os::sync::CancelToken::never());  // best effort: the group was killed
  drains.join();
  if (drains.out.error) return std::unexpected(*drains.out.error);
  if (drains.err.error) return std::unexpected(*drains.err.error);

  vok_tools::subprocess::Run run;
  run.stdout = vok_core::text::lossy_utf8(drains.out.bytes);
  run.stderr = vok_core::text::lossy_utf8(drains.err.bytes);
  if (drains.err.truncated)
    return std::unexpected(Error("Build error output exceeded 4,000 bytes.\n" + run.stderr));
  if (auto* failed = std::get_if<Error>(&outcome)) return std::unexpected(std::move(*failed));
  run.code = code_of(*status);
  if (run.code == 0) VOK_TRY(dir.usage(limits.max_files, limits.max_bytes));
  return run;
}

}  // namespace vok_cad::process
