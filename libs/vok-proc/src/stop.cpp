// Stopping project processes: SIGTERM to the whole group, up to the grace (5 seconds) for it
// to end, then SIGKILL to the group in any case.
#include <thread>

#include "processes/inner.hpp"

namespace vok_proc {

std::optional<Info> Processes::stop(std::string_view id) const {
  using namespace std::chrono_literals;
  auto proc = find(id);
  if (!proc) return std::nullopt;
  inner_->held(Hold::stop_found);
  // Whether it still runs and its mark are one step under its state lock: an exit settled in
  // between would otherwise be turned into a stop.
  const bool marked = proc->with_state([](ProcState& s) {
    if (s.state != State::running && s.state != State::ready) return false;
    s.state = State::stopped;
    return true;
  });
  if (!marked) return proc->info();
  // Only a group its exit waiter has not let go of yet: after that the id is no longer this
  // process's and may lead another group.
  const auto signal = [&](bool kill) {
    proc->with_state([&](const ProcState& s) {
      if (!s.group_released) detail::signal_group(proc->pid, kill);
    });
  };
  const auto held = [&] {
    return !proc->with_state([](const ProcState& s) { return s.group_released; });
  };
  signal(false);
  const auto deadline =
      vok_os::sync::Clock::now() + std::chrono::milliseconds(inner_->stop_grace_ms.load());
  while (held() && detail::group_alive(proc->pid) && vok_os::sync::Clock::now() < deadline)
    std::this_thread::sleep_for(
        std::min<vok_os::sync::Clock::duration>(50ms, deadline - vok_os::sync::Clock::now()));
  signal(true);
  record();
  proc->wake();
  inner_->events.send(Event{Event::Changed{proc->info(), std::nullopt}});
  return proc->info();
}

std::optional<Info> Processes::InProject::stop(std::string_view id) const {
  auto proc = processes_.find(id);
  if (!proc || !detail::same_path(proc->project, project_)) return std::nullopt;
  return processes_.stop(id);
}

void Processes::stop_all() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(inner_->list_mutex);
    for (const auto& p : inner_->procs)
      if (p->running()) ids.push_back(p->id);
  }
  for (const auto& id : ids) (void)stop(id);  // the answers are of no use here
}

}  // namespace vok_proc
