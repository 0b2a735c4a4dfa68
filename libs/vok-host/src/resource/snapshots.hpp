// File views, internal to the component: the table of private copies of large project files
// that a viewer reads in chunks of 1 MiB instead of reading the live file (maps, models, and
// files the document model cannot show).
//
// A view is opened for one resource reference (`begin`), copied and verified in the
// background (`vok_files::snapshot`), then read in chunks by calls that name an equal
// reference; it ends when it is closed or cancelled, when its file resource is unsubscribed,
// when it was not used for 120 s, or 600 s after it was opened. Bounds: 8 views, 8 copies at
// once, 512 MiB held by all copies together, a file of at most 25 MiB (a map), 2 MiB (an IFC
// model) or 64 MiB (anything else), 2 chunk reads at once per view. A bound that is reached
// refuses at once; nothing here ever waits for a view or a permit.
//
// Threads: any thread may call. Copies run on the table's own threads ("vok-snapshot"); a
// background thread sweeps expired views every 10 s. Locks: the table's lock is held only for
// the map and never while a view's state lock is taken, except by `entry` and `sweep`, which
// take a view's use lock under it; the copy and the progress reports take a view's state lock
// alone; chunk reads take none while they read (the copy is read at an offset).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "vok_core/json/value.hpp"
#include "vok_core/resource.hpp"
#include "vok_host/error.hpp"
#include "vok_os/sync/blocking_pool.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_host::resource {

namespace view_parts {

// Bytes of the shared budget of all copies that one copy holds, given back when it goes. Taken
// with a compare-and-swap, so copies reserving at once never pass the budget together.
class Reservation {
 public:
  Reservation(std::shared_ptr<std::atomic<std::uint64_t>> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  Reservation(Reservation&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() {
    if (budget_ && bytes_ != 0) budget_->fetch_sub(bytes_);
  }

  // Takes `bytes` when they fit the budget with what is held; none otherwise.
  static std::optional<Reservation> take(std::shared_ptr<std::atomic<std::uint64_t>> budget,
                                         std::uint64_t bytes, std::uint64_t most) {
    std::uint64_t held = budget->load();
    do {
      if (bytes > most || held > most - bytes) return std::nullopt;
    } while (!budget->compare_exchange_weak(held, held + bytes));
    return Reservation(std::move(budget), bytes);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;
  std::uint64_t bytes_ = 0;
};

}  // namespace view_parts

class Snapshots : public std::enable_shared_from_this<Snapshots> {
 public:
  using Clock = std::chrono::steady_clock;
  using Value = vok_core::json::Value;
  using ResourceRef = vok_core::resource::ResourceRef;

  static constexpr std::size_t kViews = 8;
  static constexpr std::size_t kOpenings = 8;
  static constexpr std::uint64_t kBudget = 536870912;
  static constexpr std::uint64_t kChunk = 1048576;
  static constexpr std::chrono::seconds kIdle{120};
  static constexpr std::chrono::seconds kOldest{600};
  static constexpr std::chrono::seconds kSweepEvery{10};

  // `now` is the table's clock (tests move it); `probed`, when given, runs in each copy between
  // the file's probe and its copy (tests change the file there).
  static std::shared_ptr<Snapshots> create(std::function<Clock::time_point()> now = Clock::now,
                                           std::function<void()> probed = {});
  ~Snapshots();
  Snapshots(const Snapshots&) = delete;
  Snapshots& operator=(const Snapshots&) = delete;

  // {"request", "state": "opening"}; the copy goes on in the background.
  Result<Value> begin(const std::filesystem::path& folder, const ResourceRef& ref);
  // The view's state: opening (with its phase and bytes), refused (why) or ready.
  Result<Value> status(const ResourceRef& ref, std::string_view id);
  // {"snapshot", "offset", "data" (base64), "eof"}.
  Result<Value> chunk(const ResourceRef& ref, std::string_view id, std::uint64_t offset);
  // Ends the view (an unknown id is no error): {}.
  Result<Value> close(const ResourceRef& ref, std::string_view id);
  // Ends every view opened for `ref`.
  void close_resource(const ResourceRef& ref);
  // Drops the views that expired.
  void sweep();
  // Bytes the copies hold together.
  std::uint64_t held_bytes() const { return budget_->load(); }

 private:
  struct View;
  Snapshots(std::function<Clock::time_point()> now, std::function<void()> probed);
  Result<std::shared_ptr<View>> entry(const ResourceRef& ref, std::string_view id);
  // The background copy of one view; it owns what it needs, never the table.
  static void copy(const std::filesystem::path& folder, View& view,
                   const std::shared_ptr<std::atomic<std::uint64_t>>& budget,
                   const std::function<void()>& probed);

  std::function<Clock::time_point()> now_;
  std::function<void()> probed_;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  vok_os::sync::Semaphore openings_{kOpenings};
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<View>, std::less<>> views_;
  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool stopping_ = false;
  // Declared last: joined before the table goes (the copies first, then the sweeper).
  std::jthread sweeper_;
  vok_os::sync::BlockingPool copies_{"vok-snapshot", kOpenings, kOpenings};
};

}  // namespace vok_host::resource
