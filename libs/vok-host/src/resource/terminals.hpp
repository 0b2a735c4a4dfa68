// The host's Terminals, internal to the component: a table of pseudo-terminals, each a program
// on a terminal of its own with its output channel (a bounded history with absolute byte
// offsets that a client reads back from any position, and a "term" feed event per chunk and
// per watcher, then one end event per watcher).
//
// Two kinds share the table. Project shells (`open`) are the person's interactive shell in a
// project's folder, one per owner (the project id): opening again while the entry exists
// answers the same shell with its history, running or ended. Program terminals
// (`open_program`) run one given program; no owner reaches them (their owner text is a NUL
// byte and their id), only the id-only forms, after the host decided by its own records that
// the caller owns them.
//
// Faults of the design built in their sound form:
//   - Two first opens for one owner at once would each start a shell, one of them then
//     unreachable: first opens are serialised per owner, so the second finds the first's.
//   - A closed terminal's program used to get only the end of its input: one that ignores it
//     kept running with nothing left to reach it. A close sends the end of input, then hangs
//     up the program's process group (and the terminal's foreground group) with SIGHUP, and
//     kills the group after the grace. Every program's group is held by a Tree from its start,
//     so it is also killed when this process ends; the host's end closes every terminal.
//   - A write to a program that does not read its input would hold the whole table: each
//     terminal has a writer lock of its own, taken outside the table's, and a write waits for
//     the terminal with the caller's token.
//
// Locks, in this order: the per-owner opening gate, the owners table, the shell table, one
// terminal's state (innermost). `close` takes the owners table after releasing the shell
// table. The reader takes only its state lock, never while it looks up watchers or sends.
//
// Threads: each terminal has a reader (its output channel) and a waiter (the end of its
// program and the close), jobs of the kept threads "vok-term-read" and "vok-term-wait"; both
// end once the terminal is closed or the table goes, never later than the grace after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_core/resource.hpp"
#include "vok_host/error.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/resources.hpp"
#include "vok_host/rows.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/terminal.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host::terminal {

using vok_core::resource::ResourceRef;
using vok_os::process::TerminalSize;
using Value = vok_core::json::Value;

// Output kept per terminal, and the most one read of its output takes.
inline constexpr std::size_t kHistoryBytes = 262'144;
inline constexpr std::size_t kChunkBytes = 8192;

// A terminal's output so far: the newest bytes and their offsets. `cursor` counts every byte
// the terminal produced (saturating), `base` the offset of the first byte kept.
struct ShellState {
  std::mutex mutex;
  std::string history;
  std::uint64_t base = 0;
  std::uint64_t cursor = 0;
  bool ended = false;

  // Appends one chunk, keeping the newest kHistoryBytes; the lock is the caller's. Gives the
  // new cursor.
  std::uint64_t append(std::string_view bytes);
};

// A read of a terminal's output from `after`, {"generation","data","base","cursor","gap",
// "ended"}: from the later of `after` and `base` (no later than `cursor`), moved forward to a
// character's first byte; `gap` when bytes after `after` are not in it.
struct ReadBack {
  std::string generation;
  std::string data;
  std::uint64_t base = 0;
  std::uint64_t cursor = 0;
  bool gap = false;
  bool ended = false;
};
Value json_of(const ReadBack& read);
// The read-back of `state`, whose lock the caller holds, for a reader presenting `generation`.
ReadBack read_back(const ShellState& state, std::string generation, std::uint64_t after);

// What `open` and `open_program` answer: {"session","generation","cwd","history","cursor",
// "ended","reattached"}, written with the reference its output is followed by ("ref", set by
// `json_of`).
struct Opened {
  std::string session;
  std::string generation;
  std::string cwd;
  std::string history;
  std::uint64_t cursor = 0;
  bool ended = false;
  bool reattached = false;
  Value ref{};
};
Result<Value> json_of(Opened opened, const ResourceRef& ref);

// The members of an opening's answer and of a read's, for the page's records.
std::span<const rows::ShapeMember> opened_shape();
std::span<const rows::ShapeMember> read_back_shape();

// One program terminal: its folder, the reference subscribed to its output from the start,
// the program and its arguments, the variables set over the environment (later pairs win,
// TERM included), its size, and whether it starts from an empty environment.
struct ProgramSpec {
  std::filesystem::path cwd;
  ResourceRef subscriber;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  TerminalSize size;
  bool clear_env = false;
};

struct TerminalsOptions {
  // How long a closed terminal's program has between its hang-up and its kill.
  std::chrono::milliseconds grace{2000};
  // The shell a project opens (the person's interactive shell).
  std::filesystem::path shell;
  // The environment shells start from (this program's, without its own settings and keys).
  std::vector<std::pair<std::string, std::string>> environment;
  // Where the table keeps its terminals' sessions for the next start (terminal_sessions.hpp);
  // none when empty.
  std::filesystem::path sessions;
};

class SessionLog;

class Terminals final : public std::enable_shared_from_this<Terminals> {
 public:
  static std::shared_ptr<Terminals> create(std::shared_ptr<Feed> feed,
                                           std::shared_ptr<ResourceSubscribers> subscribers,
                                           TerminalsOptions options);
  // Closes every terminal.
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // The owner's shell in `cwd`, started when it has none ("reattached" false), else the one
  // it has with its output so far ("reattached" true, the first open's folder and size).
  Result<Opened> open(std::string_view owner, const std::filesystem::path& cwd, TerminalSize size);
  // Starts one program; "nothing to run" for an empty argv.
  Result<Opened> open_program(ProgramSpec spec);
  // The terminal `id` as a second opening of it finds it ("reattached" true, its output so
  // far, whether it ended); none when the table no longer holds it.
  std::optional<Opened> reopened(std::string_view id) const;

  // The id-only forms ("no terminal `{id}`") and the owner's forms ("no terminal `{id}` in
  // this project", also for another owner's terminal).
  Result<ReadBack> read_owned(std::string_view id, std::string_view generation,
                              std::uint64_t after);
  Result<ReadBack> read_for(std::string_view owner, std::string_view id,
                            std::string_view generation, std::uint64_t after);
  // Writes `data` whole, waiting for a full terminal with `cancel`. `write_for` refuses an
  // ended terminal ("that terminal ended"); `write` tries the write.
  Status write(std::string_view id, std::string_view data, const vok_os::sync::CancelToken& cancel);
  Status write_for(std::string_view owner, std::string_view id, std::string_view data,
                   const vok_os::sync::CancelToken& cancel);
  Status resize(std::string_view id, TerminalSize size);
  Status resize_for(std::string_view owner, std::string_view id, TerminalSize size);
  // Removes the terminal and ends its program (above); an unknown id does nothing.
  void close(std::string_view id);
  // The same for the owner's terminal; "terminal `{id}` belongs to another project" for
  // another owner's, success for an unknown id.
  Status close_for(std::string_view owner, std::string_view id);
  // Files `subscriber` (held for `caller`) with the terminal's watchers.
  void subscribe(std::string_view owner, std::string_view id, ResourceRef subscriber,
                 std::string_view caller = {});

  // How many terminals the table holds.
  std::size_t size() const;

 private:
  struct Pty;
  struct Shell;
  Terminals(std::shared_ptr<Feed> feed, std::shared_ptr<ResourceSubscribers> subscribers,
            TerminalsOptions options);
  // Starts the program of `command` on a new terminal with its reader and waiter; the reader's
  // watchers are those of (`scope`, the new id).
  Result<std::shared_ptr<Shell>> start(const vok_os::process::Command& command, TerminalSize size,
                                       std::string scope, std::string owner, std::string id,
                                       const std::filesystem::path& cwd);
  std::shared_ptr<Shell> find(std::string_view id) const;
  static void end(const std::shared_ptr<Shell>& shell);

  std::shared_ptr<Feed> feed_;
  std::shared_ptr<ResourceSubscribers> subscribers_;
  TerminalsOptions options_;
  std::shared_ptr<SessionLog> sessions_;
  mutable std::mutex owners_mutex_;
  std::map<std::string, std::string, std::less<>> owners_;                   // owner -> id
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> opening_;  // per owner
  mutable std::mutex shells_mutex_;
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> shells_;
};

}  // namespace vok_host::terminal
