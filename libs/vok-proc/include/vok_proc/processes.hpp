// The project process service: the long-running commands agents start in a project with the
// person's own shell (dev servers, watchers, builds, test runs) and the catalog's install
// commands. One service per application, opened on the store's "processes" folder and shared
// by handle; the UI host reads, stops and subscribes to the same handle.
//
// Each process leads a process group of its own, and every signal goes to that group. Four
// threads accompany it: a reader for each output stream (they keep the newest 256 KiB of
// output, learn the local address it prints and announce the output), an exit waiter (it
// settles the state and exit status, kills what is left in the group, rewrites the running
// record) and a readiness watcher (it marks the process ready when its printed address or its
// port answers). Every change is an `Event` on the service's broadcast channel.
//
// `running.json` in the service folder records the running groups, so that the next opening
// of the service ends the groups a killed program left behind (after checking by their start
// time that each group is still the recorded one). When the last handle goes, the service
// kills every group that still runs.
//
// Invariants: a process enters the list only through `start` and leaves it only as one of the
// oldest ended processes beyond the eight kept. The states exited and stopped are final;
// stopped is set before any signal is sent, in the same step as the look that finds the
// process running, and a group is signalled only until its exit waiter let go of it. Ids
// "p1", "p2", … are unique within one service.
// Lock order: the list lock, then a process's state lock; neither is held across a wait, a
// child process run or a file write.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/watch.hpp"
#include "vok_proc/error.hpp"
#include "vok_proc/install_catalog.hpp"
#include "vok_proc/shell.hpp"

namespace vok_proc {

enum class State : std::uint8_t { running, ready, exited, stopped };
// "Running", "Ready", "Exited", "Stopped" (log lines).
std::string_view debug_name(State state);

// The view of one process.
struct Info {
  std::string id;
  std::string command;
  std::string project;  // as text (invalid UTF-8 replaced)
  std::string folder;
  State state = State::running;
  std::optional<std::string> url;
  std::optional<std::int32_t> code;
  std::uint32_t pid = 0;
  std::string started;  // RFC 3339 in UTC with "Z"; fractions only when not zero
  friend bool operator==(const Info&, const Info&) = default;
};
VOK_JSON_CODEC(Info);
VOK_JSON_CODEC(State);

// What the service announces.
struct Event {
  struct Started {
    Info process;
  };
  struct Output {
    std::string id;
    std::string data;
  };
  struct Changed {
    Info process;
    std::optional<std::string> open;
  };
  std::variant<Started, Output, Changed> kind;
};
// {"type": "started"|"output"|"changed", …}.
vok_core::json::Value to_json(const Event& event);
vok_core::json::Value to_json(const Info& info);

// A start request.
struct Start {
  std::string command;
  std::string folder;                 // "" for the project folder itself
  std::optional<std::string> open;    // a page to open once ready
  std::optional<std::uint16_t> port;  // a port that answers once ready
};

// The state of a process that changes while it runs (under its state lock).
struct ProcState {
  std::string output;   // the newest bytes of both streams, at most kOutputBytes
  std::string pending;  // an incomplete UTF-8 tail not yet announced
  std::optional<std::pair<std::string, std::uint16_t>> address;  // url and port
  std::optional<std::int32_t> code;
  State state = State::running;
  // The exit waiter killed what was left of the group and let go of it: the id is no longer
  // this process's to signal.
  bool group_released = false;
};

inline constexpr std::size_t kOutputBytes = 262'144;

// One started process, shared by the list and its four companion threads.
class Proc {
 public:
  Proc(std::string id, std::string command, std::filesystem::path project, std::string folder,
       std::optional<std::string> open, std::chrono::system_clock::time_point started,
       std::optional<std::uint16_t> port, std::uint32_t pid);

  const std::string id;
  const std::string command;
  const std::filesystem::path project;
  const std::string folder;
  const std::optional<std::string> open;
  const std::chrono::system_clock::time_point started;
  const std::optional<std::uint16_t> port;
  const std::uint32_t pid;  // also its process-group id

  Info info() const;
  bool running() const;

  // The state under its lock.
  template <class F>
  auto with_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  // Registers a waiter before the caller looks at the state; `wake` wakes every waiter.
  vok_os::sync::Watch<std::uint64_t>::Receiver notifier() const { return ready_.subscribe(); }
  void wake() const;

 private:
  Info info_locked() const;
  mutable std::mutex mutex_;
  mutable ProcState state_;
  mutable vok_os::sync::Watch<std::uint64_t>::Sender ready_;
};

class Processes;

// A handle that does not keep the service alive.
class WeakProcesses {
 public:
  WeakProcesses() = default;
  std::optional<Processes> upgrade() const;

 private:
  friend class Processes;
  struct Inner;
  explicit WeakProcesses(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::weak_ptr<Inner> inner_;
};

class Processes {
 public:
  using Events = vok_os::sync::Broadcast<Event>;
  class InProject;
  class Installing;

  // Opens the service on its folder (made when missing): captures nothing yet, sweeps the
  // groups an earlier run left, and loads the built-in catalog. Never fails.
  static Processes open(const std::filesystem::path& folder);
  // The same with a given shell and catalog (tests, and callers that know better).
  static Processes open_with(const std::filesystem::path& folder, shell::Shell shell,
                             install::Catalog catalog);

  // ---- queries (copies) ----
  std::shared_ptr<Proc> find(std::string_view id) const;
  std::optional<Info> get(std::string_view id) const;
  // Running or ready first, then ended; newest first within each.
  std::vector<Info> list() const;
  Events::Receiver subscribe() const;
  const std::filesystem::path& folder() const;
  // The processes of one project: what the page, the tool and the listings ask of it.
  InProject in(const std::filesystem::path& project) const;
  // What the installer keeps beside the processes: the catalog, the shell, the failures.
  Installing installing() const;

  // ---- starting (start.cpp) ----
  // A running like process, or a new one spawned in the person's shell.
  Result<Info> start(const std::filesystem::path& project, const Start& request) const;
  // Waits until the process is no longer just running (ready, ended, stopped), at most `wait`
  // or until `cancel` fires; its Info then, none for an unknown id.
  std::optional<Info> settle(std::string_view id, std::chrono::seconds wait,
                             const vok_os::sync::CancelToken& cancel) const;

  // ---- output and ends (output.cpp) ----
  std::optional<Info> wait_end(std::string_view id, std::chrono::nanoseconds longest,
                               const vok_os::sync::CancelToken& cancel) const;
  // The kept output without control sequences and with every credential scrubbed
  // (vok_store::scrub), its last `limit` characters (whole UTF-8 sequences).
  std::optional<std::string> output(std::string_view id, std::size_t limit) const;

  // ---- stopping (stop.cpp) ----
  std::optional<Info> stop(std::string_view id) const;
  void stop_all() const;

  // ---- the running record (running.cpp) ----
  void record() const;

  // How long `stop` waits for a group to end after SIGTERM (5 seconds; tests shorten it).
  void set_stop_grace(std::chrono::milliseconds grace) const;

  // Test seam: where a call may be kept by a test, on the call's own thread and holding no
  // lock. `start_admitted`: a start that the count of the running let through, before it asks
  // the shell for anything. `stop_found`: a stop that found its process, before it settles
  // whether the process still runs.
  enum class Hold : std::uint8_t { start_admitted, stop_found };
  // `hold` runs at `where` in every call from now on; an empty one takes it away.
  void hold_for_test(Hold where, std::function<void()> hold) const;

  // A handle for holders that must not keep the service alive (the browser's port query).
  WeakProcesses downgrade() const;

 private:
  friend class WeakProcesses;
  using Inner = WeakProcesses::Inner;
  explicit Processes(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The processes started in one project (the same path as `start` was given, compared as
// paths); an empty path lists every project's. It shares the service's handle.
class Processes::InProject {
 public:
  InProject(Processes processes, std::filesystem::path project)
      : processes_(std::move(processes)), project_(std::move(project)) {}

  // As `Processes::list`, only this project's.
  std::vector<Info> list() const;
  // The running or ready process of this project started with the same folder and command.
  std::optional<Info> running_like(std::string_view folder, std::string_view command) const;
  // The whole kept output as it was printed, credentials scrubbed; none for another
  // project's process.
  std::optional<std::string> raw_output(std::string_view id) const;
  // `Processes::stop`, none for another project's process.
  std::optional<Info> stop(std::string_view id) const;
  // ---- listening ports (serve.cpp) ----
  // The ports the project's running processes printed as their address and on which a
  // process of their group listens, ascending; Listing when the listeners cannot be read.
  Result<std::vector<std::uint16_t>> serving() const;

 private:
  Processes processes_;
  std::filesystem::path project_;
};

// The installer's state kept by the service (src/install/installs.cpp): the catalog, the
// person's shell, and the last failed install of each program, shown at the next start that
// needs it.
class Processes::Installing {
 public:
  explicit Installing(Processes processes) : processes_(std::move(processes)) {}

  const install::Catalog& catalog() const;
  shell::Shell& shell() const;
  std::optional<std::string> failure(std::string_view program) const;
  void record_failure(std::string_view program, std::string message) const;
  void clear_failure(std::string_view program) const;

 private:
  Processes processes_;
};

}  // namespace vok_proc
