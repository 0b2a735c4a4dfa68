// The schedule table (see schedule_table.hpp).
#include "vok_orchestrate/core/schedule_table.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "vok_orchestrate/schedule/stored.hpp"

namespace vok_orchestrate::core {

using schedule::ScheduleRecord;

const ScheduleRecord* ScheduleTable::Entries::find(std::string_view id) const {
  auto it = index.find(std::string(id));
  return it == index.end() ? nullptr : &records[it->second];
}

void ScheduleTable::Entries::put(ScheduleRecord schedule, std::string text) {
  ordered = false;
  ++changes;
  if (auto it = index.find(schedule.id); it != index.end()) {
    records[it->second] = std::move(schedule);
    texts[it->second] = std::move(text);
    return;
  }
  index.emplace(schedule.id, records.size());
  records.push_back(std::move(schedule));
  texts.push_back(std::move(text));
}

bool ScheduleTable::Entries::erase(std::string_view id) {
  auto it = index.find(std::string(id));
  if (it == index.end()) return false;
  ordered = false;
  ++changes;
  const std::size_t at = it->second;
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(at));
  texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(at));
  index.erase(it);
  for (auto& [_, i] : index)
    if (i > at) --i;
  return true;
}

const std::vector<std::size_t>& ScheduleTable::Entries::control_order() const {
  if (ordered) return order;
  // The order `schedule::sort_control_order` gives the table's list: a stable sort of the
  // positions, ties left in the table's order.
  order.resize(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) {
    const ScheduleRecord& r = records[i];
    return std::tuple(!r.next_ms.has_value(), r.next_ms.value_or(0), r.created_ms);
  };
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  rank.assign(records.size(), 0);
  by_agent.clear();
  for (std::size_t n = 0; n < order.size(); ++n) {
    rank[order[n]] = n;
    by_agent[records[order[n]].agent].push_back(order[n]);
  }
  ordered = true;
  return order;
}

void ScheduleTable::replace(std::vector<ScheduleRecord> records,
                            std::vector<record::Unreadable> unreadable) {
  Entries fresh;
  fresh.records.reserve(records.size());
  for (ScheduleRecord& r : records) fresh.put(std::move(r));
  fresh.unreadable = std::move(unreadable);
  std::lock_guard lock(mutex_);
  fresh.changes = entries_.changes + 1;
  entries_ = std::move(fresh);
}

std::vector<record::Unreadable> ScheduleTable::refresh(
    std::vector<std::pair<std::string, std::string>> texts) {
  // Which texts are the ones their records were read from. When every one is, in the same
  // order and with nothing unreadable, the table already is the reading.
  std::vector<char> same(texts.size());
  {
    std::lock_guard lock(mutex_);
    bool in_place = texts.size() == entries_.records.size() && entries_.unreadable.empty();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto it = entries_.index.find(texts[i].first);
      same[i] = it != entries_.index.end() && entries_.texts[it->second] == texts[i].second;
      in_place = in_place && same[i] && it->second == i;
    }
    if (in_place) return {};
  }
  // The others are read without the table's mutex.
  std::vector<std::optional<ScheduleRecord>> read(texts.size());
  std::vector<record::Unreadable> unreadable;
  const auto read_text = [&](std::size_t i) {
    if (auto r = schedule::read_schedule_text(texts[i].first, texts[i].second))
      read[i] = std::move(*r);
    else
      unreadable.push_back(std::move(r).error());
  };
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!same[i]) read_text(i);
  std::lock_guard lock(mutex_);
  // A text that does not read leaves the entries as they were; only the list of the unreadable
  // ones is the reading's.
  const auto keep_entries = [&] {
    entries_.unreadable = unreadable;
    return unreadable;
  };
  if (!unreadable.empty()) return keep_entries();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!same[i]) continue;
    const auto it = entries_.index.find(texts[i].first);
    if (it == entries_.index.end() || entries_.texts[it->second] != texts[i].second)
      read_text(i);  // put since the first look
  }
  if (!unreadable.empty()) return keep_entries();
  Entries fresh;
  fresh.records.reserve(texts.size());
  fresh.texts.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (same[i] && !read[i]) {
      const auto it = entries_.index.find(texts[i].first);
      read[i] = std::move(entries_.records[it->second]);
    }
    if (read[i]) fresh.put(std::move(*read[i]), std::move(texts[i].second));
  }
  fresh.changes = entries_.changes + 1;
  entries_ = std::move(fresh);
  return {};
}

void ScheduleTable::put(ScheduleRecord schedule) {
  std::lock_guard lock(mutex_);
  entries_.put(std::move(schedule));
}

bool ScheduleTable::put_unless_changed(ScheduleRecord schedule) {
  std::lock_guard lock(mutex_);
  const ScheduleRecord* held = entries_.find(schedule.id);
  if (held == nullptr || held->version > schedule.version) return false;
  entries_.put(std::move(schedule));
  return true;
}

bool ScheduleTable::erase(std::string_view id) {
  std::lock_guard lock(mutex_);
  return entries_.erase(id);
}

std::optional<ScheduleRecord> ScheduleTable::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (const ScheduleRecord* r = entries_.find(id)) return *r;
  return std::nullopt;
}

std::vector<ScheduleRecord> ScheduleTable::all() const {
  std::lock_guard lock(mutex_);
  return entries_.records;
}

std::vector<ScheduleRecord> ScheduleTable::in_control_order() const {
  std::lock_guard lock(mutex_);
  std::vector<ScheduleRecord> out;
  out.reserve(entries_.records.size());
  for (const std::size_t i : entries_.control_order()) out.push_back(entries_.records[i]);
  return out;
}

ScheduleTable::Listing ScheduleTable::first_in_control_order(
    std::size_t limit, const std::function<bool(const ScheduleRecord&)>& keep) const {
  std::lock_guard lock(mutex_);
  Listing out;
  const std::vector<std::size_t>& order = entries_.control_order();
  if (!keep) {
    out.count = order.size();
    for (std::size_t n = 0; n < order.size() && n < limit; ++n)
      out.first.push_back(entries_.records[order[n]]);
    return out;
  }
  for (const std::size_t i : order) {
    const ScheduleRecord& r = entries_.records[i];
    if (!keep(r)) continue;
    if (out.count++ < limit) out.first.push_back(r);
  }
  return out;
}

ScheduleTable::Listing ScheduleTable::first_in_control_order_of(
    const std::vector<std::string>& agents, std::size_t limit,
    const std::function<bool(const ScheduleRecord&)>& keep) const {
  std::lock_guard lock(mutex_);
  entries_.control_order();
  std::vector<std::size_t> theirs;
  std::vector<std::string_view> seen;
  for (const std::string& agent : agents) {
    if (std::ranges::find(seen, agent) != seen.end()) continue;
    seen.emplace_back(agent);
    if (const auto it = entries_.by_agent.find(agent); it != entries_.by_agent.end())
      theirs.insert(theirs.end(), it->second.begin(), it->second.end());
  }
  std::ranges::sort(theirs, {}, [&](std::size_t i) { return entries_.rank[i]; });
  Listing out;
  for (const std::size_t i : theirs) {
    const ScheduleRecord& r = entries_.records[i];
    if (keep && !keep(r)) continue;
    if (out.count++ < limit) out.first.push_back(r);
  }
  return out;
}

bool ScheduleTable::any(const std::function<bool(const ScheduleRecord&)>& test) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_.records, test);
}

std::vector<std::string> ScheduleTable::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.records.size());
  for (const ScheduleRecord& r : entries_.records) out.push_back(r.id);
  return out;
}

std::vector<record::Unreadable> ScheduleTable::unreadable() const {
  std::lock_guard lock(mutex_);
  return entries_.unreadable;
}

std::size_t ScheduleTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.records.size();
}

std::vector<ScheduleRecord> ScheduleTable::due(std::uint64_t now_ms) const {
  std::lock_guard lock(mutex_);
  std::vector<ScheduleRecord> out;
  for (const ScheduleRecord& r : entries_.records)
    if (!r.paused && r.next_ms && *r.next_ms <= now_ms &&
        (!r.admission_retry_ms || *r.admission_retry_ms <= now_ms))
      out.push_back(r);
  return out;
}

std::uint64_t ScheduleTable::changes() const {
  std::lock_guard lock(mutex_);
  return entries_.changes;
}

std::optional<ScheduleTable::KeptText> ScheduleTable::kept(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = kept_.find(key);
  if (it == kept_.end() || it->second.made_at != entries_.changes) return std::nullopt;
  return it->second;
}

void ScheduleTable::keep(std::string key, KeptText text) const {
  std::lock_guard lock(mutex_);
  // A few callers' views are kept (the chats' one and the agents' own); more are let go.
  if (kept_.size() >= 64 && !kept_.contains(key)) kept_.clear();
  kept_.insert_or_assign(std::move(key), std::move(text));
}

}  // namespace vok_orchestrate::core
