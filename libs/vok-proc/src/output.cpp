// Output capture and the end of a process: the two readers, the exit waiter, and the queries
// of the kept output.
#include <unistd.h>

#include <fmt/format.h>

#include "output.hpp"
#include "processes/inner.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/group_registry.hpp"
#include "vok_proc/ready.hpp"
#include "vok_store/scrub.hpp"

namespace vok_proc {

namespace {

// Where an incomplete sequence at the very end starts (a lead byte followed by fewer
// continuation bytes than it announces, each allowed after that lead); text.size() when the
// text does not end in one.
std::size_t incomplete_tail(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(text[n - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead lies further back
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || need <= back) return n;
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(text[n - back + 1]);
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
          (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return n;
    }
    return n - back;
  }
  return n;
}

}  // namespace

std::pair<std::string, std::string> detail::utf8_prefix(std::string_view bytes) {
  if (vok_core::text::valid_utf8(bytes)) return {std::string(bytes), {}};
  const auto cut = incomplete_tail(bytes);
  if (cut < bytes.size() && vok_core::text::valid_utf8(bytes.substr(0, cut)))
    return {std::string(bytes.substr(0, cut)), std::string(bytes.substr(cut))};
  return {vok_core::text::lossy_utf8(bytes), {}};
}

void read_stream(vok_os::fs::File pipe, std::shared_ptr<Proc> proc,
                 Processes::Events::Sender events) {
  char buf[8192];
  while (true) {
    const auto n = ::read(pipe.fd(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the end, or an error: both end the reader
    }
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::string text = proc->with_state([&](ProcState& s) {
      s.output.append(chunk);
      if (s.output.size() > kOutputBytes) s.output.erase(0, s.output.size() - kOutputBytes);
      s.pending.append(chunk);
      auto [now, kept] = detail::utf8_prefix(s.pending);
      s.pending = std::move(kept);
      if (!s.address) {
        const auto window =
            std::string_view(s.output).substr(s.output.size() > 8192 ? s.output.size() - 8192 : 0);
        s.address = ready::local_address(ready::plain(vok_core::text::lossy_utf8(window)));
      }
      return now;
    });
    proc->wake();
    if (!text.empty()) events.send(Event{Event::Output{proc->id, std::move(text)}});
  }
}

void wait_exit(vok_os::process::Child child, std::shared_ptr<Proc> proc, WeakProcesses service,
               Processes::Events::Sender events, std::vector<std::thread> readers) {
  auto status = child.wait(vok_os::sync::CancelToken::never());
  for (auto& r : readers)
    if (r.joinable()) r.join();
  // What is left of the group is killed and the group let go of in one step under the state
  // lock, so a stop never signals the id after that.
  const State state = proc->with_state([&](ProcState& s) {
    if (s.state != State::stopped) {
      s.state = State::exited;
      s.code = status ? status->code() : std::nullopt;
    }
    detail::signal_group(proc->pid, true);
    s.group_released = true;
    return s.state;
  });
  vok_os::process::unregister_group(static_cast<pid_t>(proc->pid));
  vok_os::log::debug("vok_proc",
                     fmt::format("process {} ({}) {}", proc->id, proc->command, debug_name(state)));
  proc->wake();
  if (auto strong = service.upgrade()) strong->record();
  events.send(Event{Event::Changed{proc->info(), std::nullopt}});
}

std::optional<Info> Processes::wait_end(std::string_view id, std::chrono::nanoseconds longest,
                                        const vok_os::sync::CancelToken& cancel) const {
  auto proc = find(id);
  if (!proc) return std::nullopt;
  const auto deadline = vok_os::sync::Clock::now() + longest;
  while (true) {
    auto waiter = proc->notifier();
    if (!proc->running()) break;
    auto woke = waiter.changed_until(cancel, deadline);
    if (!woke && woke.error() != vok_os::sync::WaitError::closed) break;
  }
  return proc->info();
}

std::optional<std::string> Processes::output(std::string_view id, std::size_t limit) const {
  auto proc = find(id);
  if (!proc) return std::nullopt;
  // Scrubbed whole before it is cut, so no credential is cut to a piece the scrubber would
  // not know.
  std::string text = vok_store::scrub::scrub(proc->with_state(
      [](ProcState& s) { return ready::plain(vok_core::text::lossy_utf8(s.output)); }));
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  if (count <= limit) return text;
  std::size_t drop = count - limit, seen = 0, at = 0;
  for (; at < text.size(); ++at)
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == drop) break;
  return text.substr(at);
}

std::optional<std::string> Processes::InProject::raw_output(std::string_view id) const {
  auto proc = processes_.find(id);
  if (!proc || !detail::same_path(proc->project, project_)) return std::nullopt;
  return vok_store::scrub::scrub(
      proc->with_state([](ProcState& s) { return vok_core::text::lossy_utf8(s.output); }));
}

}  // namespace vok_proc
