// The orderings and selections of task lists; see selections.hpp.
#include "vok_orchestrate/record/selections.hpp"

#include <algorithm>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

// Orders task lists and picks out the tasks that a given view or clean-up needs. Most selections
// take the list by value, filter it with keep and then sort it, while agent_tasks and the
// attention functions start from stored JSON, and work_entry_tasks walks the store inside a
// transaction. Creation order breaks ties by id, so tasks made in the same millisecond have a
// fixed order whatever order they arrived in; the pruning and person sorts compare the time alone
// and leave ties in input order.
bool created_before(const TaskRecord& a, const TaskRecord& b) {
  if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
  return a.id < b.id;  // std::string compares bytes as unsigned chars
}

template <class Keep>
std::vector<TaskRecord> keep(std::vector<TaskRecord> tasks, Keep&& wanted) {
  std::erase_if(tasks, [&](const TaskRecord& t) { return !wanted(t); });
  return tasks;
}

}  // namespace

void sort_by_creation(std::vector<TaskRecord>& tasks) {
  std::ranges::stable_sort(tasks, created_before);
}
void sort_by_reverse_creation(std::vector<TaskRecord>& tasks) {
  std::ranges::stable_sort(
      tasks, [](const TaskRecord& a, const TaskRecord& b) { return created_before(b, a); });
}
// Tasks without a question come first, then the others from the oldest question to the newest. The
// presence check keeps a question asked at 0 apart from no question at all.
void sort_by_question(std::vector<TaskRecord>& tasks) {
  std::ranges::stable_sort(tasks, [](const TaskRecord& a, const TaskRecord& b) {
    const std::uint64_t ka = a.question ? a.question->asked_ms : 0;
    const std::uint64_t kb = b.question ? b.question->asked_ms : 0;
    if (a.question.has_value() != b.question.has_value()) return !a.question.has_value();
    return ka < kb;
  });
}
void sort_for_pruning(std::vector<TaskRecord>& tasks) {
  std::ranges::stable_sort(
      tasks, [](const TaskRecord& a, const TaskRecord& b) { return a.created_ms > b.created_ms; });
}
void sort_for_person(std::vector<TaskRecord>& tasks) {
  std::ranges::stable_sort(
      tasks, [](const TaskRecord& a, const TaskRecord& b) { return a.created_ms < b.created_ms; });
}

std::vector<TaskRecord> schedule_runs(std::vector<TaskRecord> tasks, std::string_view schedule,
                                      std::size_t limit) {
  tasks = keep(std::move(tasks), [&](const TaskRecord& t) { return t.schedule == schedule; });
  sort_by_reverse_creation(tasks);
  // The cut has to follow the sort: it is what makes the remaining runs the newest ones.
  if (tasks.size() > limit) tasks.resize(limit);
  return tasks;
}

std::vector<TaskRecord> open_questions(std::vector<TaskRecord> tasks) {
  tasks = keep(std::move(tasks), [](const TaskRecord& t) {
    return is_unfinished(t.state) && t.question && !t.question->answer;
  });
  sort_by_question(tasks);
  return tasks;
}

// Only finished runs of this schedule qualify, and one with children or a handoff key is kept. A
// run tied to an item goes only if another item is named: with item A, naming B lets it go, while
// naming A or nothing keeps it.
bool is_prunable_run(const TaskRecord& task, std::string_view schedule,
                     const std::optional<std::string>& named) {
  if (task.schedule != schedule || !is_finished(task.state)) return false;
  if (!task.children.empty() || task.handoff_key) return false;
  return !task.item || (named && task.item != named);
}

std::vector<std::string> runs_to_prune(std::vector<TaskRecord> tasks, std::string_view schedule,
                                       const std::optional<std::string>& named) {
  tasks = keep(std::move(tasks),
               [&](const TaskRecord& t) { return is_prunable_run(t, schedule, named); });
  sort_for_pruning(tasks);
  std::vector<std::string> ids;
  // The list is newest first, so skipping kKeptRuns entries spares the latest runs. Runs that
  // is_prunable_run refused were filtered out before and do not use up those places.
  for (std::size_t i = kKeptRuns; i < tasks.size(); ++i) ids.push_back(std::move(tasks[i].id));
  return ids;
}

// A task counts here only if it came from outside and belongs to no conversation, run or
// submission.
bool is_person_task(const TaskRecord& task) {
  return task.origin.is_external() && !task.conversation && !task.run && !task.submission;
}

std::vector<TaskRecord> person_tasks(std::vector<TaskRecord> tasks, std::string_view project) {
  tasks = keep(std::move(tasks),
               [&](const TaskRecord& t) { return t.project == project && is_person_task(t); });
  sort_for_person(tasks);
  return tasks;
}

// One record that does not parse, or that belongs to another project, fails the whole call. The
// project is checked before the owner, so even another agent's task triggers it.
Result<std::vector<TaskRecord>> agent_tasks(const std::vector<json::Value>& stored,
                                            std::string_view project, std::string_view agent,
                                            const std::optional<std::string>& session,
                                            const std::optional<std::string>& thread) {
  std::vector<TaskRecord> out;
  for (const json::Value& v : stored) {
    TaskRecord t = VOK_TRY(json::from_value<TaskRecord>(v));
    if (t.project != project)
      return std::unexpected(OrchError::not_allowed("task belongs to another project"));
    if (t.owner != agent || t.conversation) continue;
    // A given thread must match exactly. With none given the main conversation is meant: tasks
    // without a thread, and those whose thread is the session itself.
    const bool in_thread =
        thread ? t.thread == thread : (!t.thread || (session && t.thread == session));
    if (in_thread) out.push_back(std::move(t));
  }
  sort_by_creation(out);
  return out;
}

// Looks at the raw JSON, so that attention_candidates parses only the records that may matter. A
// question or schedule that is not null is enough; otherwise the task must have finished within
// the window, its far edge included.
bool is_attention_candidate(const json::Value& stored, std::uint64_t now_ms) {
  if (!stored.is_object()) return false;
  const auto present = [&](std::string_view key) {
    const auto it = stored.find(key);
    return it != stored.end() && !it->is_null();
  };
  if (present("question") || present("schedule")) return true;
  const auto finished = stored.find("finished_ms");
  if (finished == stored.end() || !finished->is_number_unsigned()) return false;
  const auto at = finished->get<std::uint64_t>();
  // A finish time ahead of now counts as age 0, since subtracting it would wrap to a huge age and
  // drop the task.
  return (at > now_ms ? 0 : now_ms - at) <= kAttentionWindowMs;
}

// A record that is passed over here is never parsed, so it does not show up among the unreadable
// ones either.
Loaded<TaskRecord> attention_candidates(const std::vector<json::Value>& stored,
                                        std::uint64_t now_ms) {
  std::vector<json::Value> candidates;
  for (const json::Value& v : stored)
    if (is_attention_candidate(v, now_ms)) candidates.push_back(v);
  return read_tasks(candidates);
}

// The set removes duplicates and gives the projects in sorted order.
std::vector<std::string> projects_with_work(const std::vector<TaskRecord>& tasks) {
  std::set<std::string, std::less<>> projects;
  for (const TaskRecord& t : tasks)
    if (is_unfinished(t.state)) projects.insert(t.project);
  return {projects.begin(), projects.end()};
}

// Collects the tasks listed for the item, those that name it and all their descendants. A listed
// id without a record goes to missing, while a record that does not parse ends the walk with an
// error.
Result<WorkEntryTasks> work_entry_tasks(vok_store::records::RecordTransaction& tx,
                                        std::string_view item,
                                        const std::vector<std::string>& item_tasks) {
  std::vector<std::string> work = item_tasks;
  for (const json::Value& v : VOK_TRY(tx.queries().matching(kTaskKind, "item", item)))
    work.push_back(VOK_TRY(json::from_value<TaskRecord>(v)).id);
  WorkEntryTasks out;
  std::set<std::string, std::less<>> taken;
  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    // An id may be queued more than once, for instance when it is listed and also names the item.
    // Taking each only once avoids duplicates and ends the walk even if parent links form a loop.
    if (!taken.insert(id).second) continue;
    const auto value = VOK_TRY(tx.get_record(kTaskKind, id));
    if (!value) {
      out.missing.push_back(std::move(id));
      continue;
    }
    TaskRecord task = VOK_TRY(json::from_value<TaskRecord>(*value));
    for (const json::Value& child : VOK_TRY(tx.queries().matching(kTaskKind, "parent", id)))
      work.push_back(VOK_TRY(json::from_value<TaskRecord>(child)).id);
    out.tasks.push_back(std::move(task));
  }
  sort_by_creation(out.tasks);
  return out;
}

// seen_ lasts across calls, so the first reference with a given id is kept, in order of arrival,
// and later ones are dropped.
void ArtifactWalk::add(const std::vector<ArtifactRef>& refs) {
  for (const ArtifactRef& r : refs)
    if (seen_.insert(r.id).second) kept_.push_back(r);
}

}  // namespace vok_orchestrate::record
