// The shared record behind every Processes handle, and the companion threads' entry points.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vok_proc/detail/helpers.hpp"
#include "vok_proc/processes.hpp"

namespace vok_proc {

struct WeakProcesses::Inner {
  Inner(std::filesystem::path dir, shell::Shell sh, install::Catalog cat)
      : folder(std::move(dir)), shell(std::move(sh)), catalog(std::move(cat)) {}
  // The end of the service: every group that still runs is killed, the record removed.
  ~Inner();

  const std::filesystem::path folder;
  shell::Shell shell;
  mutable std::mutex list_mutex;
  std::vector<std::shared_ptr<Proc>> procs;  // start order
  Processes::Events::Sender events = Processes::Events::channel(4096);
  const install::Catalog catalog;
  mutable std::mutex failures_mutex;
  std::map<std::string, std::string, std::less<>> failures;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::int64_t> stop_grace_ms{5000};
};

}  // namespace vok_proc
