// The schedule table (see schedule_table.hpp).
#include "vok_orchestrate/core/schedule_table.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/schedule/stored.hpp"

namespace vok_orchestrate::core {

using schedule::ScheduleRecord;

// Looks up a position in `index`, which maps each id to its place in `records`; `texts` runs
// parallel to `records`, so one position serves both. An unknown id gives null. The pointer aims
// into the vector, so a later put or erase can leave it dangling: use it under the same lock.
const ScheduleRecord* ScheduleEntries::find(std::string_view id) const {
  auto it = index.find(std::string(id));
  return it == index.end() ? nullptr : &records[it->second];
}

// Replaces a schedule where it stands or appends a new one, so replacing never shifts another
// schedule's position. Both paths mark the cached control order stale and move the change count,
// which outdates the kept texts.
void ScheduleEntries::put(ScheduleRecord schedule, std::string text) {
  ordered = false;
  ++changes;
  if (auto it = index.find(schedule.id); it != index.end()) {
    records[it->second] = std::move(schedule);
    texts[it->second] = std::move(text);
    return;
  }
  // The size before the push is the position the new record will take, so the index entry must
  // come first.
  index.emplace(schedule.id, records.size());
  records.push_back(std::move(schedule));
  texts.push_back(std::move(text));
}

// Replaces a schedule only if it is still held and its held version is not newer. Given version 5,
// a held 5 is overwritten and a held 6 is left alone; an erased schedule is not brought back.
bool ScheduleEntries::put_unless_changed(ScheduleRecord schedule) {
  const ScheduleRecord* held = find(schedule.id);
  if (held == nullptr || held->version > schedule.version) return false;
  put(std::move(schedule));
  return true;
}

bool ScheduleEntries::erase(std::string_view id) {
  auto it = index.find(std::string(id));
  if (it == index.end()) return false;
  ordered = false;
  ++changes;
  // Copied out because the iterator is gone once the index entry is erased, while the loop below
  // still needs the position.
  const std::size_t at = it->second;
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(at));
  texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(at));
  index.erase(it);
  // Closes the gap in the positions: with a, b, c at 0, 1, 2, erasing b moves c from 2 to 1 in the
  // vectors, and its index entry must follow.
  for (auto& [_, i] : index)
    if (i > at) --i;
  return true;
}

// Rebuilds `order`, `rank` and `by_agent` together when a put or erase has cleared `ordered`, and
// otherwise returns the cached order. It writes those caches although const, so callers hold the
// state mutex even for reading.
const std::vector<std::size_t>& ScheduleEntries::control_order() const {
  if (ordered) return order;
  // The order `schedule::sort_control_order` gives the table's list: a stable sort of the
  // positions, ties left in the table's order.
  order.resize(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) {
    const ScheduleRecord& r = records[i];
    // False sorts before true, so schedules with a next run come first, by that time and then by
    // creation; those without one come last, by creation alone.
    return std::tuple(!r.next_ms.has_value(), r.next_ms.value_or(0), r.created_ms);
  };
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  rank.assign(records.size(), 0);
  by_agent.clear();
  for (std::size_t n = 0; n < order.size(); ++n) {
    // `rank` is the inverse of `order`: an order of 2, 0, 1 gives position 2 rank 0, position 0
    // rank 1 and position 1 rank 2. Filling `by_agent` in the same pass leaves each agent's list
    // in control order too.
    rank[order[n]] = n;
    by_agent[records[order[n]].agent].push_back(order[n]);
  }
  ordered = true;
  return order;
}

// ---- a section ----

bool ScheduleTable::Section::contains(std::string_view id) const {
  return live_->lock()->schedules.find(id) != nullptr;
}

void ScheduleTable::Section::put(ScheduleRecord schedule) {
  live_->lock()->schedules.put(std::move(schedule));
}

bool ScheduleTable::Section::erase(std::string_view id) {
  return live_->lock()->schedules.erase(id);
}

// ---- the table ----

void ScheduleTable::replace(std::vector<ScheduleRecord> records,
                            std::vector<record::Unreadable> unreadable) {
  // The new entries are built before either lock is taken, so readers wait only for the swap. If
  // an id comes twice, the later record wins in the earlier one's place.
  ScheduleEntries fresh;
  fresh.records.reserve(records.size());
  for (ScheduleRecord& r : records) fresh.put(std::move(r));
  fresh.unreadable = std::move(unreadable);
  // `order_` is taken before the state mutex, as in the other methods that take both; the reverse
  // order could deadlock.
  const std::lock_guard order(order_);
  auto state = live_->lock();
  // The puts above counted from a fresh start, so the count is set from the live one: 7 becomes 8
  // however many records came in. A count that fell back could match an outdated kept text.
  fresh.changes = state->schedules.changes + 1;
  fresh.kept = std::move(state->schedules.kept);
  state->schedules = std::move(fresh);
}

// Brings the table in line with the given id and text pairs, parsing only texts that differ from
// the held ones. It looks under the state mutex, parses without it, then looks again before
// swapping. Either every text reads and the entries are replaced, in the order given and without
// ids no longer listed, or the records stay and the unreadable ones are returned.
std::vector<record::Unreadable> ScheduleTable::refresh(
    std::vector<std::pair<std::string, std::string>> texts) {
  const std::lock_guard order(order_);
  // Which texts are the ones their records were read from. When every one is, in the same
  // order and with nothing unreadable, the table already is the reading.
  std::vector<char> same(texts.size());
  {
    auto state = live_->lock();
    const ScheduleEntries& entries = state->schedules;
    bool in_place = texts.size() == entries.records.size() && entries.unreadable.empty();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto it = entries.index.find(texts[i].first);
      same[i] = it != entries.index.end() && entries.texts[it->second] == texts[i].second;
      // Position counts as well as content: the same texts in another order still need a rebuild,
      // though none needs parsing.
      in_place = in_place && same[i] && it->second == i;
    }
    if (in_place) return {};
  }
  // The others are read without the state mutex; nothing else writes the entries meanwhile but
  // a task admission's mirror, which puts a schedule it counted a run on.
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
  auto state = live_->lock();
  ScheduleEntries& entries = state->schedules;
  // A text that does not read leaves the entries as they were; only the list of the unreadable
  // ones is the reading's.
  const auto keep_entries = [&] {
    entries.unreadable = unreadable;
    return unreadable;
  };
  if (!unreadable.empty()) return keep_entries();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!same[i]) continue;
    // The mutex was free during parsing, so a record judged the same may have been replaced or
    // erased since. It is then read from its text, and `read[i]` being set tells the loop below
    // not to take the held record.
    const auto it = entries.index.find(texts[i].first);
    if (it == entries.index.end() || entries.texts[it->second] != texts[i].second)
      read_text(i);  // put since the first look
  }
  // This is the last way out that keeps the old entries, and it must stay ahead of the loop below,
  // which moves records out of them.
  if (!unreadable.empty()) return keep_entries();
  ScheduleEntries fresh;
  fresh.records.reserve(texts.size());
  fresh.texts.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (same[i] && !read[i]) {
      const auto it = entries.index.find(texts[i].first);
      read[i] = std::move(entries.records[it->second]);
    }
    if (read[i]) fresh.put(std::move(*read[i]), std::move(texts[i].second));
  }
  fresh.changes = entries.changes + 1;
  fresh.kept = std::move(entries.kept);
  entries = std::move(fresh);
  return {};
}

// Waiting on `order_` keeps this put from landing in the middle of a refresh, whose swap could
// otherwise discard it.
void ScheduleTable::put(ScheduleRecord schedule) {
  const std::lock_guard order(order_);
  live_->lock()->schedules.put(std::move(schedule));
}

bool ScheduleTable::put_unless_changed(ScheduleRecord schedule) {
  const std::lock_guard order(order_);
  return live_->lock()->schedules.put_unless_changed(std::move(schedule));
}

bool ScheduleTable::erase(std::string_view id) {
  const std::lock_guard order(order_);
  return live_->lock()->schedules.erase(id);
}

std::optional<ScheduleRecord> ScheduleTable::get(std::string_view id) const {
  auto state = live_->lock();
  // The record is copied while the lock is held, since the pointer means nothing after it is
  // released.
  if (const ScheduleRecord* r = state->schedules.find(id)) return *r;
  return std::nullopt;
}

std::vector<ScheduleRecord> ScheduleTable::all() const {
  return live_->lock()->schedules.records;
}

std::vector<ScheduleRecord> ScheduleTable::in_control_order() const {
  auto state = live_->lock();
  const ScheduleEntries& entries = state->schedules;
  std::vector<ScheduleRecord> out;
  out.reserve(entries.records.size());
  for (const std::size_t i : entries.control_order()) out.push_back(entries.records[i]);
  return out;
}

// Returns copies of at most `limit` records, but `count` covers every match: with 10 matches and a
// limit of 3, `first` holds 3 and `count` is 10. `keep` runs with the state mutex held, so it
// should be quick.
ScheduleTable::Listing ScheduleTable::first_in_control_order(
    std::size_t limit, const std::function<bool(const ScheduleRecord&)>& keep) const {
  auto state = live_->lock();
  const ScheduleEntries& entries = state->schedules;
  Listing out;
  const std::vector<std::size_t>& order = entries.control_order();
  if (!keep) {
    out.count = order.size();
    for (std::size_t n = 0; n < order.size() && n < limit; ++n)
      out.first.push_back(entries.records[order[n]]);
    return out;
  }
  for (const std::size_t i : order) {
    const ScheduleRecord& r = entries.records[i];
    if (!keep(r)) continue;
    if (out.count++ < limit) out.first.push_back(r);
  }
  return out;
}

ScheduleTable::Listing ScheduleTable::first_in_control_order_of(
    const std::vector<std::string>& agents, std::size_t limit,
    const std::function<bool(const ScheduleRecord&)>& keep) const {
  auto state = live_->lock();
  const ScheduleEntries& entries = state->schedules;
  // Called for its side effect: `by_agent` and `rank` are current only after it.
  entries.control_order();
  std::vector<std::size_t> theirs;
  std::vector<std::string_view> seen;
  for (const std::string& agent : agents) {
    // An agent named twice would otherwise have its schedules listed and counted twice.
    if (std::ranges::find(seen, agent) != seen.end()) continue;
    seen.emplace_back(agent);
    if (const auto it = entries.by_agent.find(agent); it != entries.by_agent.end())
      theirs.insert(theirs.end(), it->second.begin(), it->second.end());
  }
  // Each agent's list is in order, but joined lists are not: ranks 0, 3 followed by 1 must become
  // 0, 1, 3.
  std::ranges::sort(theirs, {}, [&](std::size_t i) { return entries.rank[i]; });
  Listing out;
  for (const std::size_t i : theirs) {
    const ScheduleRecord& r = entries.records[i];
    if (keep && !keep(r)) continue;
    if (out.count++ < limit) out.first.push_back(r);
  }
  return out;
}

bool ScheduleTable::any(const std::function<bool(const ScheduleRecord&)>& test) const {
  auto state = live_->lock();
  return std::ranges::any_of(state->schedules.records, test);
}

std::vector<std::string> ScheduleTable::ids() const {
  auto state = live_->lock();
  std::vector<std::string> out;
  out.reserve(state->schedules.records.size());
  for (const ScheduleRecord& r : state->schedules.records) out.push_back(r.id);
  return out;
}

std::vector<record::Unreadable> ScheduleTable::unreadable() const {
  return live_->lock()->schedules.unreadable;
}

std::size_t ScheduleTable::size() const {
  return live_->lock()->schedules.records.size();
}

// Lists schedules in table order, not control order. Both times are inclusive, and a retry time
// holds a schedule back: at 1000, one with next run 900 and retry 1200 is not due until 1200.
std::vector<ScheduleRecord> ScheduleTable::due(std::uint64_t now_ms) const {
  auto state = live_->lock();
  std::vector<ScheduleRecord> out;
  for (const ScheduleRecord& r : state->schedules.records)
    if (!r.paused && r.next_ms && *r.next_ms <= now_ms &&
        (!r.admission_retry_ms || *r.admission_retry_ms <= now_ms))
      out.push_back(r);
  return out;
}

std::uint64_t ScheduleTable::changes() const {
  return live_->lock()->schedules.changes;
}

std::optional<ScheduleTable::KeptText> ScheduleTable::kept(const std::string& key) const {
  auto state = live_->lock();
  const ScheduleEntries& entries = state->schedules;
  const auto it = entries.kept.find(key);
  // A text counts only while the table stands at the change it was made at; any later put, erase
  // or swap makes it a miss.
  if (it == entries.kept.end() || it->second.made_at != entries.changes) return std::nullopt;
  return it->second;
}

// Stores the text with the `made_at` it arrives with and does not stamp it, so one made from an
// older state is stored but `kept` will not return it.
void ScheduleTable::keep(std::string key, KeptText text) const {
  auto state = live_->lock();
  auto& kept = state->schedules.kept;
  // A few callers' views are kept (the chats' one and the agents' own); more are let go.
  if (kept.size() >= 64 && !kept.contains(key)) kept.clear();
  kept.insert_or_assign(std::move(key), std::move(text));
}

}  // namespace vok_orchestrate::core
