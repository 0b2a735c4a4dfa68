// The Terminals table (terminals.hpp): starting programs on pseudo-terminals, their output
// channel, the table's operations and the end of a closed terminal's program.
#include "resource/terminals.hpp"

#include "resource/terminal_sessions.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/spare_threads.hpp"

namespace vok_host::terminal {

namespace json = vok_core::json;
using vok_core::resource::ResourceKind;
using vok_os::sync::CancelToken;
using vok_os::sync::Clock;

namespace {

constexpr auto kReadBack = answers::record<ReadBack>(
    json::field("generation", &ReadBack::generation), json::field("data", &ReadBack::data),
    json::field("base", &ReadBack::base), json::field("cursor", &ReadBack::cursor),
    json::field("gap", &ReadBack::gap), json::field("ended", &ReadBack::ended));

constexpr auto kOpened = answers::record<Opened>(
    json::field("session", &Opened::session), json::field("generation", &Opened::generation),
    json::field("cwd", &Opened::cwd), json::field("history", &Opened::history),
    json::field("cursor", &Opened::cursor), json::field("ended", &Opened::ended),
    json::field("reattached", &Opened::reattached), json::field("ref", &Opened::ref));
// The reference as the page reads it.
constexpr auto kOpenedTypes = std::to_array<answers::PageType>({
    {.member = "ref", .type = "ResourceRef"},
});

// 32 lower-case hexadecimal digits of a fresh random UUID.
std::string random_hex() {
  std::string text = vok_core::ids::random_uuid();
  std::erase(text, '-');
  return text;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

HostError no_terminal(std::string_view id) {
  return HostError(fmt::format("no terminal `{}`", id));
}
HostError not_in_project(std::string_view id) {
  return HostError(fmt::format("no terminal `{}` in this project", id));
}

// The owner text of a program terminal: no project id holds a NUL byte.
std::string program_owner(std::string_view id) {
  return std::string(1, '\0') + std::string(id);
}

}  // namespace

std::uint64_t ShellState::append(std::string_view bytes) {
  history.append(bytes);
  cursor = saturating_add(cursor, bytes.size());
  if (history.size() > kHistoryBytes) {
    const std::size_t dropped = history.size() - kHistoryBytes;
    history.erase(0, dropped);
    base = saturating_add(base, dropped);
  }
  return cursor;
}

ReadBack read_back(const ShellState& state, std::string generation, std::uint64_t after) {
  const std::uint64_t start = std::min(state.cursor, std::max(after, state.base));
  std::size_t i = static_cast<std::size_t>(start - state.base);
  while (i < state.history.size() && (static_cast<unsigned char>(state.history[i]) & 0xC0) == 0x80)
    ++i;
  ReadBack out;
  out.generation = std::move(generation);
  out.data = vok_core::text::lossy_utf8(std::string_view(state.history).substr(i));
  out.base = state.base + i;
  out.cursor = state.cursor;
  out.gap = after < out.base;
  out.ended = state.ended;
  return out;
}

Value json_of(const ReadBack& read) {
  return answers::of(kReadBack, read);
}

Result<Value> json_of(Opened opened, const ResourceRef& ref) {
  auto ref_value = json::to_value(ref, json::InvalidUtf8::replace);
  if (!ref_value) return fail(ref_value.error().message());
  opened.ref = std::move(*ref_value);
  return answers::of(kOpened, opened);
}

std::span<const rows::ShapeMember> opened_shape() {
  return answers::typed_record_shape<kOpened, kOpenedTypes>();
}

std::span<const rows::ShapeMember> read_back_shape() {
  return answers::record_shape<kReadBack>();
}

// The terminal's controlling side and its program, shared by the table's entry, the reader
// and the waiter. The entry writes and resizes through `master` under `write_mutex`; the
// reader reads its own duplicate, so closing the entry's side never pulls a descriptor from
// under a read in progress.
struct Terminals::Pty {
  std::mutex write_mutex;
  vok_os::fs::File master;  // closed by the close, under write_mutex
  vok_os::fs::File reader;
  vok_os::process::Child child;
  vok_os::process::Tree group;
  std::chrono::milliseconds grace;
  CancelToken closing;      // fired by the close: the waiter ends the program
  CancelToken reader_stop;  // fired once the program's group is gone: the reader ends

  Pty(vok_os::process::TerminalChild started, vok_os::fs::File reader_end,
      std::chrono::milliseconds grace_ms)
      : master(std::move(started.master)),
        reader(std::move(reader_end)),
        child(std::move(started.child)),
        group(child),
        grace(grace_ms) {}
};

struct Terminals::Shell {
  std::string id;
  std::string generation;
  std::string owner;
  std::string cwd;
  std::shared_ptr<Pty> pty;
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  bool reattachable = false;
};

std::shared_ptr<Terminals> Terminals::create(std::shared_ptr<Feed> feed,
                                             std::shared_ptr<ResourceSubscribers> subscribers,
                                             TerminalsOptions options) {
  return std::shared_ptr<Terminals>(
      new Terminals(std::move(feed), std::move(subscribers), std::move(options)));
}

Terminals::Terminals(std::shared_ptr<Feed> feed, std::shared_ptr<ResourceSubscribers> subscribers,
                     TerminalsOptions options)
    : feed_(std::move(feed)), subscribers_(std::move(subscribers)), options_(std::move(options)) {
  // What a killed earlier run left on its terminals goes before this table starts any.
  end_left_sessions(options_.sessions);
  sessions_ = std::make_shared<SessionLog>(options_.sessions);
}

Terminals::~Terminals() {
  for (auto& [id, shell] : shells_) {
    end(shell);
    // The host goes (the program stops): the jobs of each terminal's session go now, not after
    // the grace a close gives, which the process may not live through.
    if (const auto group = shell->pty->group.group()) vok_os::process::kill_session(*group);
  }
}

namespace {

// Sends one "term" event per watcher of the terminal: its output when `data` is given, else
// its end.
void tell_watchers(Feed& feed, const ResourceSubscribers& subscribers, const std::string& scope,
                   const std::string& id, const std::string& generation,
                   std::optional<std::uint64_t> cursor, const std::string* data) {
  const auto watchers = subscribers.aliases(ResourceKind::Terminal, scope, id);
  if (watchers.empty()) return;
  std::optional<std::string> text;
  if (data) text = vok_core::text::lossy_utf8(*data);
  for (const ResourceRef& ref : watchers) {
    events::Term event;
    event.session = ref.location.session;
    auto ref_json = json::to_value(ref, json::InvalidUtf8::replace);
    event.ref = ref_json ? std::move(*ref_json) : Value();
    event.generation = generation;
    if (data) {
      event.cursor = cursor;
      event.data = text;
    } else {
      event.exit = true;
    }
    feed.send(events::event_of(event));
  }
}

}  // namespace

Result<std::shared_ptr<Terminals::Shell>> Terminals::start(const vok_os::process::Command& command,
                                                           TerminalSize size, std::string scope,
                                                           std::string owner, std::string id,
                                                           const std::filesystem::path& cwd) {
  auto started = command.spawn_terminal(size);
  if (!started) return fail(started.error().message());
  auto reader = started->master.duplicate();
  if (!reader) {
    (void)started->child.kill();  // nothing reads it: the program goes at once
    (void)started->child.wait(CancelToken::never());
    return fail(reader.error().message());
  }
  auto shell = std::make_shared<Shell>();
  shell->id = std::move(id);
  shell->generation = random_hex();
  shell->owner = std::move(owner);
  shell->cwd = vok_core::text::lossy_utf8(cwd.string());
  shell->pty = std::make_shared<Pty>(std::move(*started), std::move(*reader), options_.grace);
  // The program leads its session: its id is the program's, kept until the session is ended.
  if (const auto group = shell->pty->group.group()) sessions_->add(*group);

  // The reader: every chunk into the history, then to each watcher; the end once the terminal
  // side is closed everywhere (or the program's group is gone after a close).
  static vok_os::sync::SpareThreads& readers = vok_os::sync::SpareThreads::kept("vok-term-read");
  readers.start([pty = shell->pty, state = shell->state, feed = feed_, subscribers = subscribers_,
                 scope, id = shell->id, generation = shell->generation]() mutable {
    std::string chunk(kChunkBytes, '\0');
    while (true) {
      auto ready = vok_os::sync::wait_readable(pty->reader.fd(), pty->reader_stop);
      if (!ready || *ready != vok_os::sync::FdWait::ready) break;
      const ssize_t n = ::read(pty->reader.fd(), chunk.data(), chunk.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // EIO once no program holds the terminal side: the output ended
      const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
      std::uint64_t cursor = 0;
      {
        std::lock_guard lock(state->mutex);
        cursor = state->append(got);
      }
      const std::string bytes(got);
      tell_watchers(*feed, *subscribers, scope, id, generation, cursor, &bytes);
    }
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    tell_watchers(*feed, *subscribers, scope, id, generation, std::nullopt, nullptr);
    pty->reader = vok_os::fs::File();
    pty->reader_stop.cancel();  // the waiter need not wait for it
  });

  // The waiter: the program's end is seen through the output; the program is reaped, and its
  // group ended, once the terminal is closed. Until then an ended program stays unreaped, so
  // its group id is never one another process took over.
  static vok_os::sync::SpareThreads& waiters = vok_os::sync::SpareThreads::kept("vok-term-wait");
  waiters.start([pty = shell->pty, sessions = sessions_]() {
    auto& child = pty->child;
    const auto ended = child.wait_ended(pty->closing);
    const bool ended_itself = ended && *ended;
    if (ended_itself) (void)vok_os::sync::wait_any({pty->closing});
    // Closed: hang up what runs on the terminal; the group is killed after the grace, before
    // the program is reaped (its group id is still its own until then).
    if (const auto group = pty->group.group(); group && !ended_itself) {
      ::killpg(*group, SIGHUP);
      (void)child.wait_ended(CancelToken::never(), Clock::now() + pty->grace);
    }
    pty->group.terminate();
    // The jobs the shell put in groups of their own (one started with `nohup`, say) are of its
    // session: they go with it. The program is not reaped yet, so the session id is its own.
    if (const auto group = pty->group.group()) {
      vok_os::process::kill_session(*group);
      sessions->remove(*group);
    }
    (void)child.wait(CancelToken::never());
    (void)pty->group.stop(CancelToken::never());
    // Whatever still holds the terminal side left the session (a job started with `setsid`):
    // the reader stops waiting for it after the grace, and the output ends for the watchers,
    // rather than a reader thread and the terminal being kept for as long as that job lives,
    // one more with every such close.
    (void)pty->reader_stop.sleep_for(pty->grace);
    pty->reader_stop.cancel();
  });
  return shell;
}

Result<Opened> Terminals::open(std::string_view owner, const std::filesystem::path& cwd,
                               TerminalSize size) {
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(owners_mutex_);
    auto& slot = opening_[std::string(owner)];
    if (!slot) slot = std::make_shared<std::mutex>();
    gate = slot;
  }
  std::lock_guard opening(*gate);
  const auto leave_gate = [&] {
    std::lock_guard lock(owners_mutex_);
    const auto found = opening_.find(owner);
    // The map's handle and this one: nobody else waits at the gate.
    if (found != opening_.end() && found->second == gate && gate.use_count() == 2)
      opening_.erase(found);
  };
  std::optional<Opened> existing;
  {
    std::lock_guard owners(owners_mutex_);
    if (const auto id = owners_.find(owner); id != owners_.end()) {
      std::lock_guard shells(shells_mutex_);
      if (const auto entry = shells_.find(id->second); entry != shells_.end()) {
        const Shell& shell = *entry->second;
        std::lock_guard state(shell.state->mutex);
        existing = Opened{.session = shell.id,
                          .generation = shell.generation,
                          .cwd = shell.cwd,
                          .history = vok_core::text::lossy_utf8(shell.state->history),
                          .cursor = shell.state->cursor,
                          .ended = shell.state->ended,
                          .reattached = true};
      }
    }
  }
  if (existing) {
    leave_gate();
    return std::move(*existing);
  }
  vok_os::process::Command command(options_.shell);
  command.env_clear();
  for (const auto& [name, value] : options_.environment) command.env(name, value);
  command.env("TERM", "xterm-256color");
  command.current_dir(cwd);
  std::string id = "term-" + random_hex().substr(0, 8);
  auto started = start(command, size, std::string(owner), std::string(owner), id, cwd);
  if (!started) {
    leave_gate();
    return std::unexpected(started.error());
  }
  std::shared_ptr<Shell> shell = std::move(*started);
  shell->reattachable = true;
  {
    std::lock_guard shells(shells_mutex_);
    shells_.emplace(shell->id, shell);
  }
  {
    std::lock_guard owners(owners_mutex_);
    owners_.insert_or_assign(std::string(owner), shell->id);
  }
  leave_gate();
  return Opened{.session = shell->id,
                .generation = shell->generation,
                .cwd = shell->cwd,
                .history = {},
                .cursor = 0,
                .ended = false,
                .reattached = false};
}

Result<Opened> Terminals::open_program(ProgramSpec spec) {
  if (spec.argv.empty()) return fail("nothing to run");
  vok_os::process::Command command(spec.argv.front());
  for (std::size_t i = 1; i < spec.argv.size(); ++i) command.arg(spec.argv[i]);
  if (spec.clear_env) command.env_clear();
  command.env("TERM", "xterm-256color");
  for (const auto& [name, value] : spec.env) command.env(name, value);
  command.current_dir(spec.cwd);
  std::string id = "term-" + random_hex().substr(0, 8);
  // Subscribed before any output can be read: the program's first bytes reach it as events.
  const std::string scope = spec.subscriber.location.project;
  subscribers_->subscribe(ResourceKind::Terminal, scope, id, spec.subscriber);
  auto started = start(command, spec.size, scope, program_owner(id), id, spec.cwd);
  if (!started) {
    subscribers_->unsubscribe(spec.subscriber);
    return std::unexpected(started.error());
  }
  std::shared_ptr<Shell> shell = std::move(*started);
  {
    std::lock_guard shells(shells_mutex_);
    shells_.emplace(shell->id, shell);
  }
  return Opened{.session = shell->id,
                .generation = shell->generation,
                .cwd = shell->cwd,
                .history = {},
                .cursor = 0,
                .ended = false,
                .reattached = false};
}

std::optional<Opened> Terminals::reopened(std::string_view id) const {
  const std::shared_ptr<Shell> shell = find(id);
  if (!shell) return std::nullopt;
  std::lock_guard state(shell->state->mutex);
  return Opened{.session = shell->id,
                .generation = shell->generation,
                .cwd = shell->cwd,
                .history = vok_core::text::lossy_utf8(shell->state->history),
                .cursor = shell->state->cursor,
                .ended = shell->state->ended,
                .reattached = true};
}

std::shared_ptr<Terminals::Shell> Terminals::find(std::string_view id) const {
  std::lock_guard lock(shells_mutex_);
  const auto found = shells_.find(id);
  return found == shells_.end() ? nullptr : found->second;
}

namespace {

Result<ReadBack> read_entry(const ShellState& state, std::string_view entry_generation,
                            std::string_view generation, std::uint64_t after) {
  if (generation != entry_generation) return fail("that terminal generation ended");
  return read_back(state, std::string(generation), after);
}

}  // namespace

Result<ReadBack> Terminals::read_owned(std::string_view id, std::string_view generation,
                                       std::uint64_t after) {
  std::lock_guard lock(shells_mutex_);
  const auto found = shells_.find(id);
  if (found == shells_.end()) return std::unexpected(no_terminal(id));
  std::lock_guard state(found->second->state->mutex);
  return read_entry(*found->second->state, found->second->generation, generation, after);
}

Result<ReadBack> Terminals::read_for(std::string_view owner, std::string_view id,
                                     std::string_view generation, std::uint64_t after) {
  std::lock_guard lock(shells_mutex_);
  const auto found = shells_.find(id);
  if (found == shells_.end() || found->second->owner != owner)
    return std::unexpected(not_in_project(id));
  std::lock_guard state(found->second->state->mutex);
  return read_entry(*found->second->state, found->second->generation, generation, after);
}

namespace {

// The most one system call writes: a terminal in line mode whose program does not read drops
// what its line cannot hold byte by byte in the kernel, so one large write could hold the
// writer lock (and a close waiting for it) for as long as that takes.
constexpr std::size_t kWriteSlice = 4096;

// Writes every byte, waiting with `cancel` while the terminal is full; the token is seen
// between slices.
Status write_all(const vok_os::fs::File& master, std::string_view data, const CancelToken& cancel) {
  while (!data.empty()) {
    if (!master.is_open()) return fail("that terminal ended");
    if (cancel.cancelled()) return fail("operation cancelled");
    const ssize_t n = ::write(master.fd(), data.data(), std::min(data.size(), kWriteSlice));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto ready = vok_os::sync::wait_writable(master.fd(), cancel);
      if (!ready) return fail(ready.error().message());
      if (*ready == vok_os::sync::FdWait::cancelled) return fail("operation cancelled");
      continue;
    }
    return fail(vok_os::IoError::last_os_error().message());
  }
  return {};
}

}  // namespace

Status Terminals::write(std::string_view id, std::string_view data, const CancelToken& cancel) {
  const auto shell = find(id);
  if (!shell) return std::unexpected(no_terminal(id));
  std::lock_guard lock(shell->pty->write_mutex);
  return write_all(shell->pty->master, data, CancelToken::any_of({cancel, shell->pty->closing}));
}

Status Terminals::write_for(std::string_view owner, std::string_view id, std::string_view data,
                            const CancelToken& cancel) {
  const auto shell = find(id);
  if (!shell || shell->owner != owner) return std::unexpected(not_in_project(id));
  {
    std::lock_guard state(shell->state->mutex);
    if (shell->state->ended) return fail("that terminal ended");
  }
  std::lock_guard lock(shell->pty->write_mutex);
  return write_all(shell->pty->master, data, CancelToken::any_of({cancel, shell->pty->closing}));
}

namespace {

Status resize_pty(const vok_os::fs::File& master, TerminalSize size) {
  if (!master.is_open()) return fail("that terminal ended");
  auto done = vok_os::process::resize_terminal(master, size);
  if (!done) return fail(done.error().message());
  return {};
}

}  // namespace

Status Terminals::resize(std::string_view id, TerminalSize size) {
  const auto shell = find(id);
  if (!shell) return std::unexpected(no_terminal(id));
  std::lock_guard lock(shell->pty->write_mutex);
  return resize_pty(shell->pty->master, size);
}

Status Terminals::resize_for(std::string_view owner, std::string_view id, TerminalSize size) {
  const auto shell = find(id);
  if (!shell || shell->owner != owner) return std::unexpected(not_in_project(id));
  std::lock_guard lock(shell->pty->write_mutex);
  return resize_pty(shell->pty->master, size);
}

void Terminals::end(const std::shared_ptr<Shell>& shell) {
  Pty& pty = *shell->pty;
  // First, so that a write waiting for the terminal lets go of it.
  pty.closing.cancel();
  {
    std::lock_guard lock(pty.write_mutex);
    if (pty.master.is_open()) {
      vok_os::process::send_end_of_input(pty.master);
      // The terminal's foreground job (another group when the shell runs one) is hung up with
      // the shell's own group.
      const pid_t foreground = ::tcgetpgrp(pty.master.fd());
      if (foreground > 0 && foreground != pty.group.group()) ::killpg(foreground, SIGHUP);
      pty.master = vok_os::fs::File();
    }
  }
}

void Terminals::close(std::string_view id) {
  std::shared_ptr<Shell> removed;
  {
    std::lock_guard lock(shells_mutex_);
    const auto found = shells_.find(id);
    if (found == shells_.end()) return;
    removed = std::move(found->second);
    shells_.erase(found);
  }
  if (removed->reattachable) {
    std::lock_guard owners(owners_mutex_);
    if (const auto owner = owners_.find(removed->owner);
        owner != owners_.end() && owner->second == removed->id)
      owners_.erase(owner);
  }
  end(removed);
}

Status Terminals::close_for(std::string_view owner, std::string_view id) {
  {
    std::lock_guard lock(shells_mutex_);
    const auto found = shells_.find(id);
    if (found == shells_.end()) return {};
    if (found->second->owner != owner)
      return fail(fmt::format("terminal `{}` belongs to another project", id));
  }
  close(id);
  return {};
}

void Terminals::subscribe(std::string_view owner, std::string_view id, ResourceRef subscriber,
                          std::string_view caller) {
  subscribers_->subscribe(ResourceKind::Terminal, owner, id, std::move(subscriber), caller);
}

std::size_t Terminals::size() const {
  std::lock_guard lock(shells_mutex_);
  return shells_.size();
}

}  // namespace vok_host::terminal
