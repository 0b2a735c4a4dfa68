// The admission of code runs: at most `slots` runs work at a time across the application,
// at most `limit` more wait, and never two runs in the same project folder at once. It is
// also the switch that turns code runs off for the rest of the process after a run failed
// to clean up after itself.
//
//   auto admission = Admission::create(2, 8);
//   auto permit = admission->acquire(folder, token);   // Permit, or the refusal text
//
// Invariants: a run takes its folder lock first and then a slot; a Permit gives them back in
// the order slot, folder lock, entry, so that the next run of the folder sees the lock free
// when the map is tidied. Both waits are fair (first come, first served). `waiting` rises
// exactly once for each run that waits and falls exactly once when the wait ends, whatever
// ends it. The map of folder locks holds a folder only while some run holds, waits for or is
// being admitted to it. Closing is for good.
//
// Thread safety: every operation may be called from any thread; the map's mutex is held only
// for a lookup, an insert or a removal, never across a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_exec/error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_exec::admission {

inline constexpr std::string_view kClosed =
    "code runs are unavailable after incomplete cleanup; restart the app";
inline constexpr std::string_view kTooMany = "too many code runs are already waiting";
// The answer to a caller whose own token fired while it waited.
inline constexpr std::string_view kCancelled = "code run cancelled";

class Admission;

// One run that asked for admission; dropping it tidies the map of folder locks.
class Entry {
 public:
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Entry(Entry&& other) noexcept = default;
  Entry& operator=(Entry&&) = delete;
  ~Entry();

 private:
  friend class Admission;
  Entry(std::filesystem::path folder, std::shared_ptr<Admission> admission,
        std::shared_ptr<vok_os::sync::Semaphore> lock)
      : folder_(std::move(folder)), admission_(std::move(admission)), lock_(std::move(lock)) {}
  std::filesystem::path folder_;
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<vok_os::sync::Semaphore> lock_;
};

// What an admitted run holds until its task ends. Members are destroyed in reverse order of
// declaration: the slot first, then the folder lock, then the entry.
class Permit {
 public:
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) noexcept = default;

 private:
  friend class Admission;
  Permit(Entry entry, vok_os::sync::Semaphore::Permit guard, vok_os::sync::Semaphore::Permit slot)
      : entry_(std::move(entry)), guard_(std::move(guard)), slot_(std::move(slot)) {}
  Entry entry_;
  vok_os::sync::Semaphore::Permit guard_;
  vok_os::sync::Semaphore::Permit slot_;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // `slots` above 0; the code-run tool passes 2 and 8.
  static std::shared_ptr<Admission> create(std::size_t slots, std::size_t limit);

  // Admits a run for the canonical project folder, waiting when needed. A refusal is
  // ExecError::Refused with kClosed, kTooMany or, when `token` fired while the run waited,
  // kCancelled.
  Result<Permit> acquire(const std::filesystem::path& folder,
                         const vok_os::sync::CancelToken& token);

  // Turns code runs off for good: waiting runs are refused, and so is every later acquire.
  void close();
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }

  // How many runs wait now, and whether the map holds a lock for the folder (for tests and
  // the tool's health).
  std::size_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  bool tracks(const std::filesystem::path& folder) const;

 private:
  friend class Entry;
  Admission(std::size_t slots, std::size_t limit) : active_(slots), limit_(limit) {}
  void tidy(const std::filesystem::path& folder, std::shared_ptr<vok_os::sync::Semaphore>& lock);

  vok_os::sync::Semaphore active_;
  const std::size_t limit_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<bool> closed_flag_{false};
  vok_os::sync::CancelToken closing_;  // fired by close(), wakes every waiter
  mutable std::mutex map_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<vok_os::sync::Semaphore>> locks_;
};

}  // namespace vok_exec::admission
