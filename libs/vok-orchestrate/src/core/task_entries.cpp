// The table of the tasks' entries and what it counts of them; see live_table.hpp.
//
// Invariant, outside `count_touched`: every entry not in `touched_` is counted as it is now
// (open, or finished at its key, its usage in `usage_`, and among the person's requests when
// it is one); an entry in `touched_` is counted
// as it was when it was last counted, or not at all when it is new. The readings count the
// touched entries first, so they always answer what a pass over every entry would.
#include <algorithm>

#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/record/selections.hpp"

namespace vok_orchestrate::core {

namespace {

// The field-by-field difference of two usages, the inverse of `Usage::add`: the counters wrap
// as the sum does, so a total taken apart and put back is the sum of what it holds.
void take_away(record::Usage& total, const record::Usage& part) {
  total.prompt_tokens -= part.prompt_tokens;
  total.completion_tokens -= part.completion_tokens;
  total.cached_tokens -= part.cached_tokens;
  total.cost_micro_usd -= part.cost_micro_usd;
  total.model_calls -= part.model_calls;
  total.tool_calls -= part.tool_calls;
  total.steps -= part.steps;
  total.asked -= part.asked;
}

// A request the person gave an agent, which may name its conversation: a person's task with
// something to say.
bool entries_request(const record::TaskRecord& task) {
  return record::is_person_task(task) && !vok_core::text::trim_white_space(task.objective).empty();
}

}  // namespace

TaskRt& TaskEntries::at(const std::string& id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return entries_.at(id);  // fails as the map's own `at`
  touch(*it);
  return it->second;
}

void TaskEntries::touch(value_type& entry) {
  TaskRt::Counted& c = entry.second.counted;
  if (c.touched_at != TaskRt::Counted::kClean) return;
  c.touched_at = touched_.size();
  touched_.push_back(&entry);
}

TaskEntries::iterator TaskEntries::erase(const_iterator at) {
  // The map hands out the entry of a const iterator as const; the table owns it.
  value_type& entry = const_cast<value_type&>(*at);
  TaskRt::Counted& c = entry.second.counted;
  if (c.touched_at != TaskRt::Counted::kClean) touched_[c.touched_at] = nullptr;
  uncount(entry);
  return {this, entries_.erase(at)};
}

std::size_t TaskEntries::erase(const std::string& id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return 0;
  erase(const_iterator(it));
  return 1;
}

void TaskEntries::uncount(value_type& entry) {
  uncount_request(entry);
  uncount_state(entry);
}

void TaskEntries::uncount_state(value_type& entry) {
  TaskRt::Counted& c = entry.second.counted;
  if (!c.counted) return;
  if (c.finished)
    finished_.erase(FinishKey{c.finished_ms, c.created_ms, entry.first});
  else
    open_.erase(entry.first);
  take_away(usage_, c.usage);
  c.counted = false;
}

void TaskEntries::uncount_request(value_type& entry) {
  TaskRt::Counted& c = entry.second.counted;
  if (!c.requested) return;
  requests_.erase(RequestKey{.owner = std::move(c.request_owner),
                             .thread = std::move(c.request_thread),
                             .created_ms = c.request_created_ms,
                             .id = entry.first});
  c.request_owner.clear();
  c.request_thread.reset();
  c.requested = false;
}

void TaskEntries::count_request(value_type& entry) {
  TaskRt::Counted& c = entry.second.counted;
  const record::TaskRecord& r = entry.second.record;
  const bool requested = entries_request(r);
  if (c.requested == requested &&
      (!requested || (c.request_owner == r.owner && c.request_thread == r.thread &&
                      c.request_created_ms == r.created_ms)))
    return;
  uncount_request(entry);
  if (!requested) return;
  c.requested = true;
  c.request_owner = r.owner;
  c.request_thread = r.thread;
  c.request_created_ms = r.created_ms;
  requests_.emplace(
      RequestKey{
          .owner = r.owner, .thread = r.thread, .created_ms = r.created_ms, .id = entry.first},
      &entry.second);
}

void TaskEntries::count(value_type& entry) {
  count_request(entry);
  TaskRt::Counted& c = entry.second.counted;
  const record::TaskRecord& r = entry.second.record;
  const bool finished = record::is_finished(r.state);
  const std::uint64_t finished_ms = r.finished_ms.value_or(0);
  if (c.counted) {
    if (c.usage != r.usage) {
      take_away(usage_, c.usage);
      usage_.add(r.usage);
      c.usage = r.usage;
    }
    if (c.finished == finished &&
        (!finished || (c.finished_ms == finished_ms && c.created_ms == r.created_ms)))
      return;
    uncount_state(entry);
  }
  c.counted = true;
  c.finished = finished;
  c.finished_ms = finished_ms;
  c.created_ms = r.created_ms;
  c.usage = r.usage;
  usage_.add(r.usage);
  if (finished)
    finished_.emplace(FinishKey{finished_ms, r.created_ms, entry.first}, &entry.second);
  else
    open_.emplace(entry.first, &entry.second);
}

void TaskEntries::count_touched() {
  for (value_type* entry : touched_) {
    if (!entry) continue;
    entry->second.counted.touched_at = TaskRt::Counted::kClean;
    count(*entry);
  }
  touched_.clear();
}

void TaskEntries::each_open(const std::function<void(const TaskRt&)>& visit) {
  count_touched();
  for (const auto& [id, rt] : open_) visit(*rt);
}

void TaskEntries::each_newest_finished(std::size_t count,
                                       const std::function<void(const TaskRt&)>& visit) {
  count_touched();
  for (auto it = finished_.rbegin(); it != finished_.rend() && count > 0; ++it, --count)
    visit(*it->second);
}

record::Usage TaskEntries::usage() {
  count_touched();
  return usage_;
}

const TaskRt* TaskEntries::first_request(const std::string& owner,
                                         const std::optional<std::string>& thread) {
  count_touched();
  const auto it = requests_.lower_bound(
      RequestKey{.owner = owner, .thread = thread, .created_ms = 0, .id = std::string_view()});
  if (it == requests_.end() || it->first.owner != owner || it->first.thread != thread)
    return nullptr;
  return it->second;
}

}  // namespace vok_orchestrate::core
