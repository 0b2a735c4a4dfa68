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
  std::size_t starting = 0;  // starts let through by the count that have not spawned yet

  // A place among the running taken by a start that has not spawned yet (`starting`, counted
  // with the running by every other start), given back when the start ends without a process.
  class Place {
   public:
    explicit Place(Inner& inner) : inner_(&inner) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (!inner_) return;
      std::lock_guard lock(inner_->list_mutex);
      --inner_->starting;
    }
    // The new process holds the place now (under the list lock, which the caller holds).
    void taken() {
      --inner_->starting;
      inner_ = nullptr;
    }

   private:
    Inner* inner_;
  };
  Processes::Events::Sender events = Processes::Events::channel(4096);
  const install::Catalog catalog;
  mutable std::mutex failures_mutex;
  std::map<std::string, std::string, std::less<>> failures;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::int64_t> stop_grace_ms{5000};

  // The test seam's holds, by place (`Processes::hold_for_test`).
  void held(Processes::Hold where) const {
    std::shared_ptr<const std::function<void()>> hold;
    {
      std::lock_guard lock(holds_mutex);
      if (auto found = holds.find(where); found != holds.end()) hold = found->second;
    }
    if (hold && *hold) (*hold)();
  }
  mutable std::mutex holds_mutex;
  std::map<Processes::Hold, std::shared_ptr<const std::function<void()>>> holds;
};

}  // namespace vok_proc
