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
// Its mutex is its own. Taken after the schedule lock and before the state mutex: a holder
// of a `Section` may take the state mutex (through the live table's operations) and run a
// store transaction, so that the table and the store change together; no holder of the state
// mutex takes it.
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
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_orchestrate::core {

class ScheduleTable {
  struct Entries {
    std::vector<schedule::ScheduleRecord> records;
    // Beside each record, the stored text `refresh` last read it from; empty for a record put
    // since (a stored text never is).
    std::vector<std::string> texts;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<record::Unreadable> unreadable;
    // The positions of `records` in control order, each position's place in it, and each
    // agent's positions in that order, valid while `ordered` holds; every change of an entry
    // clears it.
    mutable std::vector<std::size_t> order;
    mutable std::vector<std::size_t> rank;
    mutable std::unordered_map<std::string, std::vector<std::size_t>> by_agent;
    mutable bool ordered = false;
    // How many changes the entries have seen; a new reading counts one more than the last.
    std::uint64_t changes = 0;

    const schedule::ScheduleRecord* find(std::string_view id) const;
    void put(schedule::ScheduleRecord schedule, std::string text = {});
    bool erase(std::string_view id);
    const std::vector<std::size_t>& control_order() const;
  };

 public:
  // A table whose schedules are read with `calendar` (time now and the computer's zone); the
  // system's when none is given.
  explicit ScheduleTable(std::function<vok_core::schedule::Calendar()> calendar = {})
      : calendar_(std::move(calendar)) {}

  // The calendar the schedules are read with.
  vok_core::schedule::Calendar calendar() const {
    return calendar_ ? calendar_() : vok_core::schedule::Calendar::system();
  }

  // The table held for a section: its entries may be read and changed while it lives.
  class Section {
   public:
    const schedule::ScheduleRecord* find(std::string_view id) const { return entries_->find(id); }
    void put(schedule::ScheduleRecord schedule) { entries_->put(std::move(schedule)); }
    bool erase(std::string_view id) { return entries_->erase(id); }

   private:
    friend class ScheduleTable;
    Section(std::mutex& mutex, Entries& entries) : lock_(mutex), entries_(&entries) {}
    std::unique_lock<std::mutex> lock_;
    Entries* entries_;
  };

  Section lock() { return Section(mutex_, entries_); }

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
  // the first `limit` of them and how many it accepts in all. `keep` runs under the table's
  // mutex (it may take the state mutex, never the table's).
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
  // Whether any schedule is one `test` accepts; `test` runs under the table's mutex.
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
  struct KeptText {
    std::uint64_t made_at = 0;
    std::string text;
    std::vector<std::pair<std::string, std::string>> shown;
  };
  std::optional<KeptText> kept(const std::string& key) const;
  void keep(std::string key, KeptText text) const;
  // Copies of the schedules due at `now_ms`: not paused, `next_ms` at most now, and no
  // admission retry after now.
  std::vector<schedule::ScheduleRecord> due(std::uint64_t now_ms) const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;
  mutable std::unordered_map<std::string, KeptText> kept_;
  std::function<vok_core::schedule::Calendar()> calendar_;
};

}  // namespace vok_orchestrate::core
