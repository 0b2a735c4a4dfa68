// The project processes in the host (processes.cpp), internal to the component: the process
// forwarder with its hold of unfinished output lines (shared with the tests) and the
// resource operations on processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/resource_operation.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/error.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/resources.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_proc/processes.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_host::processes {

using Clock = std::chrono::steady_clock;

// How long an unfinished line waits for its end before it is sent as it is.
inline constexpr std::chrono::milliseconds kLineWait{10};
// An unfinished line longer than this is sent at once: it is no line a credential ends.
inline constexpr std::size_t kLongestLine = 16'384;

// The unfinished last line of each process's output, kept back until its line ends. Every
// text it gives is scrubbed of credentials. Used by one thread.
class LineHold {
 public:
  // `data`, a new piece of process `id`'s output, after what was held of it: the whole
  // lines it completes (none when it completes none), the rest held until `now` plus the
  // wait.
  std::optional<std::string> take(const std::string& id, std::string_view data,
                                  Clock::time_point now);
  // The held rests whose wait ended by `now`, by process id, given up.
  std::vector<std::pair<std::string, std::string>> due(Clock::time_point now);
  // What is held of process `id`, given up; none when nothing is.
  std::optional<std::string> drop(const std::string& id);
  // When the first held rest is due; none when nothing is held.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Held {
    std::string text;
    Clock::time_point until;
  };
  std::map<std::string, Held, std::less<>> held_;
};

// What "process_output" answers: the kept output as printed, which may hold bytes that are not
// UTF-8.
struct Output {
  std::string data;
};
inline constexpr auto kOutput =
    answers::record<Output>(vok_core::json::field("data", &Output::data));

}  // namespace vok_host::processes

namespace vok_host {

// The project process service as the host uses it, when processes are on: its forwarder
// turns every event of the service into one "proc" feed event per chat that watches the
// process, and the resource operations list, read and stop processes. Without the service
// every operation refuses and nothing is forwarded. The forwarder holds it weakly.
class ProjectProcesses final : public std::enable_shared_from_this<ProjectProcesses> {
 public:
  using Value = vok_core::json::Value;
  using ResourceRef = ResourceSubscribers::ResourceRef;

  ProjectProcesses(std::optional<vok_proc::Processes> service, vok_sdk::EngineHandle engine,
                   std::shared_ptr<Feed> feed, std::shared_ptr<ResourceSubscribers> subscribers);

  // Starts the process forwarder when there is a service; it ends when `stop` fires or the
  // service goes.
  void start_forwarder(vok_os::sync::CancelToken stop);
  // Sends `event` as "proc" to every chat that watches its process.
  void forward(const vok_proc::Event& event);
  // "processes" (which files `ref` with the watchers of the scope's processes for `owner`),
  // "process_output" and "process_stop" on `ref`, in the working folder `folder`.
  Result<Value> operation(vok_core::resource::OperationKind kind, const ResourceRef& ref,
                          const std::filesystem::path& folder, std::string_view scope,
                          std::string_view owner);
  // Stops every project process (the host's stop).
  void stop_all();

 private:
  std::optional<vok_proc::Processes> service_;
  vok_sdk::EngineHandle engine_;
  std::shared_ptr<Feed> feed_;
  std::shared_ptr<ResourceSubscribers> subscribers_;
};

}  // namespace vok_host
