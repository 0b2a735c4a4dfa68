// The task record's field table, its making from a task spec and the chat-turn tests.
#include "vok_orchestrate/record/task_record.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

using R = TaskRecord;

constexpr auto kTaskRecord = json::record<R>(
    "struct TaskRecord", json::field("id", &R::id), json::field("project", &R::project),
    json::field("owner", &R::owner), json::field("handoff_key", &R::handoff_key).optional(),
    json::field("submission", &R::submission).optional(), json::field("run", &R::run).optional(),
    json::field("execution_scope", &R::execution_scope).optional(),
    json::field("execution_step", &R::execution_step).optional(),
    json::field("execution_owner", &R::execution_owner).optional(),
    json::field("conversation", &R::conversation).optional(),
    json::field("thread", &R::thread).optional(), json::field("objective", &R::objective),
    json::field("context", &R::context).or_default(), json::field("origin", &R::origin),
    json::field("person", &R::person).optional(),
    json::field("group_turn", &R::group_turn).optional(),
    json::field("images", &R::images).optional(), json::field("parent", &R::parent).or_default(),
    json::field("children", &R::children).or_default(),
    json::field("after", &R::after).or_default(), json::field("inputs", &R::inputs).or_default(),
    json::field("state", &R::state), json::field("waiting_on", &R::waiting_on).or_default(),
    json::field("attempts", &R::attempts).or_default(),
    json::field("max_attempts", &R::max_attempts).or_default(),
    json::field("budget", &R::budget).or_default(), json::field("usage", &R::usage).or_default(),
    json::field("result", &R::result).or_default(), json::field("error", &R::error).or_default(),
    json::field("outputs", &R::outputs).or_default(),
    json::field("tool_calls", &R::tool_calls).or_default(),
    json::field("rules", &R::rules).or_default(),
    json::field("rules_held_back", &R::rules_held_back).with_codec<json::Usize>().or_default(),
    json::field("brief_tokens", &R::brief_tokens).or_default(),
    json::field("model", &R::model).or_default(), json::field("created_ms", &R::created_ms),
    json::field("started_ms", &R::started_ms).or_default(),
    json::field("finished_ms", &R::finished_ms).or_default(),
    json::field("run_ms", &R::run_ms).or_default(), json::field("pid", &R::pid).or_default(),
    json::field("pid_start", &R::pid_start).optional(),
    json::field("schedule", &R::schedule).optional(), json::field("slot", &R::slot).optional(),
    json::field("retry_delay_ms", &R::retry_delay_ms).optional(),
    json::field("retry_at_ms", &R::retry_at_ms).optional(),
    json::field("item", &R::item).optional(), json::field("report_to", &R::report_to).optional(),
    json::field("reply", &R::reply).optional(), json::field("later", &R::later).optional(),
    json::field("continues", &R::continues).optional(), json::field("work", &R::work).optional(),
    json::field("reported", &R::reported).or_default(),
    json::field("question", &R::question).optional(),
    json::field("decisions", &R::decisions).optional(),
    json::field("delegations", &R::delegations).optional());

static_assert(decltype(kTaskRecord)::N == 55);

}  // namespace

VOK_JSON_CODEC_FROM(TaskRecord, kTaskRecord)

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
  r.state = spec.after.empty() ? TaskState::Queued : TaskState::Pending;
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

bool TaskRecord::is_chat_turn() const {
  return origin.is_external() && (person || group_turn) && !run && !schedule && !conversation &&
         !submission && !item && !reply;
}

bool TaskRecord::own_chat_turn() const {
  return is_chat_turn() && person && !group_turn;
}

bool asks_the_person(const TaskRecord& task) {
  return task.state == TaskState::Waiting && task.question && !task.question->answer;
}

}  // namespace vok_orchestrate::record
