// ScheduleEntries: the project's schedules as a part of the state (`State::schedules`), in the
// store's listing order with an index by id, the ids of the stored schedules that do not read,
// the kept control order and the listing texts kept until the next change.
//
// Not thread safe: it is a part of `State`, behind the state mutex; `ScheduleTable` is the
// component's way to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_orchestrate::core {

// A text made from the schedules (a listing every turn's tool descriptions show), kept under
// its caller's key with the count of changes it was made at and the schedules whose states it
// shows (id and a mark of the state).
struct ScheduleKeptText {
  std::uint64_t made_at = 0;
  std::string text;
  std::vector<std::pair<std::string, std::string>> shown;
};

struct ScheduleEntries {
  std::vector<schedule::ScheduleRecord> records;
  // Beside each record, the stored text the last reading read it from; empty for a record put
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
  // The listing texts, by their callers' keys.
  std::unordered_map<std::string, ScheduleKeptText> kept;

  const schedule::ScheduleRecord* find(std::string_view id) const;
  void put(schedule::ScheduleRecord schedule, std::string text = {});
  // Puts `schedule` while the entries hold it at that version or an older one; false: nothing
  // put (it is gone, or a newer one is held).
  bool put_unless_changed(schedule::ScheduleRecord schedule);
  bool erase(std::string_view id);
  const std::vector<std::size_t>& control_order() const;
};

}  // namespace vok_orchestrate::core
