// Starting a project process in the person's shell, and waiting for it to settle.
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "output.hpp"
#include "processes/inner.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/group_registry.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_proc/ready.hpp"

namespace vok_proc {

namespace {

constexpr std::size_t kRunningLimit = 8;
constexpr std::size_t kEndedKept = 8;

}  // namespace

Result<Info> Processes::start(const std::filesystem::path& project, const Start& request) const {
  const std::string command(vok_core::text::trim_white_space(request.command));
  if (command.empty()) return std::unexpected(ProcError{ProcError::NoCommand{}});
  const std::string folder = detail::clean_folder(request.folder);
  auto dir = VOK_TRY(detail::inside(project, folder));
  if (auto like = in(project).running_like(folder, command)) return *like;
  // The count and the place it lets this start take are one step under the list lock: two
  // starts at once with seven running cannot both take the last place.
  std::optional<Inner::Place> place;
  {
    std::lock_guard lock(inner_->list_mutex);
    std::size_t running = inner_->starting;
    for (const auto& p : inner_->procs) running += p->running();
    if (running >= kRunningLimit) return std::unexpected(ProcError{ProcError::Busy{kRunningLimit}});
    ++inner_->starting;
    place.emplace(*inner_);
  }
  inner_->held(Hold::start_admitted);
  auto env = inner_->shell.env();
  if (auto program = shell::program_of(command);
      program && !shell::Shell::find(*program, env, dir)) {
    std::optional<std::string> need, failed;
    if (const auto* tool = inner_->catalog.for_program(*program)) {
      need = tool->id;
      failed = installing().failure(tool->id);
    }
    return std::unexpected(ProcError{ProcError::Missing{*program, need, failed}});
  }

  auto cmd = vok_os::process::command(inner_->shell.program());
  cmd.args({"-c", command})
      .current_dir(dir)
      .env_clear()
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped});
  bool python_buffering_set = false;
  for (const auto& [name, value] : env) {
    if (name == "PYTHONUNBUFFERED") python_buffering_set = true;
    if (name != "BROWSER") cmd.env(name, value);
  }
  cmd.env("BROWSER", "none");
  // Output goes to a pipe, where Python holds back what it prints until its buffer fills: a
  // server's address would arrive only when it ends, so the start would wait its whole wait and
  // answer no address for a server that already serves. Unless the person set it themselves,
  // Python runs unbuffered and the address arrives as it is printed.
  if (!python_buffering_set) cmd.env("PYTHONUNBUFFERED", "1");
  auto spawned = cmd.spawn();
  if (!spawned) return std::unexpected(ProcError{ProcError::Spawn{spawned.error()}});
  auto child = std::move(*spawned);
  const std::uint32_t pid = child.id() ? static_cast<std::uint32_t>(*child.id()) : 0;
  if (pid >= 2) vok_os::process::register_group(static_cast<pid_t>(pid));
  const auto id = fmt::format("p{}", inner_->next_id.fetch_add(1));
  std::optional<std::string> open;
  if (request.open && !vok_core::text::trim_white_space(*request.open).empty()) open = request.open;
  auto proc = std::make_shared<Proc>(id, command, project, folder, std::move(open),
                                     std::chrono::system_clock::now(), request.port, pid);
  {
    std::lock_guard lock(inner_->list_mutex);
    inner_->procs.push_back(proc);
    place->taken();
    std::vector<std::size_t> ended;
    for (std::size_t i = 0; i < inner_->procs.size(); ++i)
      if (!inner_->procs[i]->running()) ended.push_back(i);
    if (ended.size() > kEndedKept) {
      std::vector<std::shared_ptr<Proc>> kept;
      const std::size_t drop = ended.size() - kEndedKept;
      for (std::size_t i = 0, d = 0; i < inner_->procs.size(); ++i) {
        if (d < drop && ended[d] == i) {
          ++d;
          continue;
        }
        kept.push_back(inner_->procs[i]);
      }
      inner_->procs = std::move(kept);
    }
  }
  record();
  const Info info = proc->info();
  inner_->events.send(Event{Event::Started{info}});

  std::vector<std::thread> readers;
  std::optional<vok_os::fs::File> pipes[2] = {child.take_stdout(), child.take_stderr()};
  for (auto& pipe : pipes) {
    if (!pipe) continue;
    readers.emplace_back([pipe = std::move(*pipe), proc, events = inner_->events]() mutable {
      vok_os::sync::set_current_thread_name("proc-read");
      read_stream(std::move(pipe), proc, events);
    });
  }
  // The exit waiter joins the readers; the kept threads of these two pools own the waiter and
  // the readiness watcher and are joined by their pool once done. Neither is owned by the
  // service: the waiter may hold the last handle of the service, whose end would then wait for
  // its own thread.
  static vok_os::sync::SpareThreads& exits = vok_os::sync::SpareThreads::kept("proc-exit");
  static vok_os::sync::SpareThreads& watchers = vok_os::sync::SpareThreads::kept("proc-ready");
  exits.start([child = std::move(child), proc, weak = downgrade(), events = inner_->events,
               readers = std::move(readers)]() mutable {
    wait_exit(std::move(child), proc, weak, events, std::move(readers));
  });
  watchers.start([proc, events = inner_->events] { ready::watch_ready(events, proc); });
  return info;
}

std::optional<Info> Processes::settle(std::string_view id, std::chrono::seconds wait,
                                      const vok_os::sync::CancelToken& cancel) const {
  auto proc = find(id);
  if (!proc) return std::nullopt;
  const auto deadline = vok_os::sync::Clock::now() + wait;
  while (true) {
    auto waiter = proc->notifier();
    if (proc->with_state([](ProcState& s) { return s.state; }) != State::running) break;
    auto woke = waiter.changed_until(cancel, deadline);
    if (!woke) break;
  }
  return proc->info();
}

}  // namespace vok_proc
