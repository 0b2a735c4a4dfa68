// The task record's codec (its table in task_records.hpp), its making from a task spec and the
// chat-turn tests.
#include "vok_orchestrate/record/task_record.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/record/task_records.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

// Ties the task record to its JSON table, builds a new record from a task spec and tells chat
// turns from other tasks. The assertion stops the build when the table's N changes, so the number
// must be changed along with the table.
static_assert(decltype(records::kTaskRecord)::N == 54);

VOK_JSON_CODEC_FROM(TaskRecord, records::kTaskRecord)

TaskRecord TaskRecord::queued(std::string id, std::string project, std::string owner,
                              const spec::TaskSpec& spec, Origin origin, const spec::Budget& budget,
                              std::vector<ArtifactRef> inputs) {
  TaskRecord r;
  r.id = std::move(id);
  r.project = std::move(project);
  r.owner = std::move(owner);
  r.thread = spec.thread;
  r.objective = spec.objective;
  r.context = spec.context;
  r.origin = std::move(origin);
  r.person = spec.person;
  r.group_turn = spec.group_turn;
  r.after = spec.after;
  r.inputs = std::move(inputs);
  // A task with anything in `after` starts Pending; with an empty list it starts Queued.
  r.state = spec.after.empty() ? TaskState::Queued : TaskState::Pending;
  // Never below one attempt: unset, 0 and 1 all give 1, while 3 stays 3.
  r.max_attempts = spec.max_attempts && *spec.max_attempts > 1 ? *spec.max_attempts : 1;
  r.budget = budget;
  r.usage = Usage{};
  r.created_ms = now_ms();
  r.retry_delay_ms = spec.retry_delay_ms;
  r.item = spec.item;
  r.report_to = spec.report_to;
  r.reply = spec.reply;
  r.later = spec.later;
  r.work = spec.work;
  r.reported = false;
  return r;
}

// Any one of the links tested here, such as a run or a reply, rules a task out.
bool TaskRecord::is_chat_turn() const {
  return origin.is_external() && (person || group_turn) && !run && !schedule && !conversation &&
         !submission && !item && !reply;
}

// A task with both person and group_turn passes is_chat_turn but not this test.
bool TaskRecord::own_chat_turn() const {
  return is_chat_turn() && person && !group_turn;
}

}  // namespace vok_orchestrate::record
