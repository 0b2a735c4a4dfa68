// ScheduleTable (`Inner::schedule_table`): every schedule of the project as last read from or
// written to the store, in the store's listing order, with the ids of the stored schedules
// that do not read. Each tick replaces it whole; the schedule operations replace or remove
// single entries after their store transaction has committed.
//
// Beside the entries it keeps their control order (`schedule::sort_control_order`), sorted
// again on the first reading after a change: a listing of the first few schedules, which
// every turn's tool descriptions make, costs those few and not a copy and sort of them all.
// The texts made of such a listing are kept too, each with the count of changes it was made
// at, so that turns between two changes of the schedules share one.
//
// The entries are a part of the state (`State::schedules`, core/schedule_entries.hpp), behind
// the one state mutex, which every operation here takes only for its own read or write. The
// table's own mutex is the schedules' commit order: a `Section` holds it across a change's store
// transaction and its put, and every other write takes it too, so the entries and the store
// change in one order. It is taken after the schedule lock and before the run table's commit
// order and the state mutex; a section's holder may take the state mutex (through the live
// table's operations) between its steps, or hold it across its transaction and put
// (`LiveTable::commit`, as a schedule's change, keep and removal do), and no holder of the
// state mutex takes the order.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vok_core/schedule/when.hpp"
#include "vok_orchestrate/core/schedule_entries.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_orchestrate::core {

class LiveTable;

class ScheduleTable {
 public:
  // A table whose schedules are read with `calendar` (time now and the computer's zone); the
  // system's when none is given.
  explicit ScheduleTable(const LiveTable& live,
                         std::function<vok_core::schedule::Calendar()> calendar = {})
      : live_(&live), calendar_(std::move(calendar)) {}

  // The calendar the schedules are read with.
  vok_core::schedule::Calendar calendar() const {
    return calendar_ ? calendar_() : vok_core::schedule::Calendar::system();
  }

  // The commit order held for a section: its entries may be read and changed while it lives,
  // each read or write in a short hold of the state mutex.
  class Section {
   public:
    bool contains(std::string_view id) const;
    void put(schedule::ScheduleRecord schedule);
    bool erase(std::string_view id);

   private:
    friend class ScheduleTable;
    Section(std::mutex& order, const LiveTable& live) : lock_(order), live_(&live) {}
    std::unique_lock<std::mutex> lock_;
    const LiveTable* live_;
  };

  Section lock() { return Section(order_, *live_); }

  // Replaces every entry by what was just read from the store.
  void replace(std::vector<schedule::ScheduleRecord> records,
               std::vector<record::Unreadable> unreadable);
  // Replaces every entry by the stored texts just listed (id, text), in their order: a record
  // whose text is the one it was last read from here stays as it is, and only the other texts
  // are read. The store stays the truth: any change to a stored text, from this process or
  // another, is read again, and a record put since its last reading is read again from the
  // text. A text that does not read (logged) leaves every entry as it was: the answer lists
  // those texts, and so does `unreadable` until a reading where all read.
  [[nodiscard]] std::vector<record::Unreadable> refresh(
      std::vector<std::pair<std::string, std::string>> texts);
  void put(schedule::ScheduleRecord schedule);
  // Puts `schedule` as a committed change wrote it, taken outside that change's commit order,
  // while the table still holds it at that version or an older one: a change or removal put
  // since (committed after it) is kept, and the next reading settles it. False: nothing put.
  bool put_unless_changed(schedule::ScheduleRecord schedule);
  bool erase(std::string_view id);

  std::optional<schedule::ScheduleRecord> get(std::string_view id) const;
  // Copies of every schedule, in the table's order.
  std::vector<schedule::ScheduleRecord> all() const;
  // Copies of every schedule, in control order (`schedule::sort_control_order` of `all`).
  std::vector<schedule::ScheduleRecord> in_control_order() const;
  // The schedules `keep` accepts (every one when it is empty), in control order: copies of
  // the first `limit` of them and how many it accepts in all. `keep` runs under the state
  // mutex (it reads the record only and calls nothing of the core).
  struct Listing {
    std::vector<schedule::ScheduleRecord> first;
    std::size_t count = 0;
  };
  Listing first_in_control_order(
      std::size_t limit, const std::function<bool(const schedule::ScheduleRecord&)>& keep) const;
  // The same over the schedules that run on one of `agents` only: it costs theirs, not the
  // table's.
  Listing first_in_control_order_of(
      const std::vector<std::string>& agents, std::size_t limit,
      const std::function<bool(const schedule::ScheduleRecord&)>& keep) const;
  // Whether any schedule is one `test` accepts; `test` runs under the state mutex.
  bool any(const std::function<bool(const schedule::ScheduleRecord&)>& test) const;
  // The ids in the table's order.
  std::vector<std::string> ids() const;
  std::vector<record::Unreadable> unreadable() const;
  std::size_t size() const;

  // How many changes the entries have seen: every put, removal and new reading counts.
  std::uint64_t changes() const;
  // A text made from the entries (a listing every turn's tool descriptions show), kept under
  // the caller's `key` with the count of changes it was made at and the schedules whose states
  // it shows (id and a mark of the state); `kept` gives it while the entries have not changed
  // since, and the caller checks the states shown.
  using KeptText = ScheduleKeptText;
  std::optional<KeptText> kept(const std::string& key) const;
  void keep(std::string key, KeptText text) const;
  // Copies of the schedules due at `now_ms`: not paused, `next_ms` at most now, and no
  // admission retry after now.
  std::vector<schedule::ScheduleRecord> due(std::uint64_t now_ms) const;

 private:
  const LiveTable* live_;
  mutable std::mutex order_;
  std::function<vok_core::schedule::Calendar()> calendar_;
};

}  // namespace vok_orchestrate::core
