// Work views (work.hpp).
#include "vok_interact/work/work.hpp"

#include <algorithm>
#include <map>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/work/work_records.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_interact::work {

namespace {

namespace json = vok_core::json;
namespace general = vok_orchestrate::general;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;
using GState = vok_orchestrate::general::GeneralWorkState;

// Both limits are applied by `clip`: this one to the answer in a view's `summary`, the next to a
// failure's text in its `error`.
constexpr std::size_t kSummaryChars = 600;
constexpr std::size_t kErrorChars = 500;

// ---- the automation run, read leniently from its stored JSON ----

const json::Value* member(const json::Value& v, std::string_view key) {
  // Testing for an object first lets callers pass a step, an output or an origin of any JSON kind
  // and get null back. The pointer that is returned borrows from `v`, so it is only good while `v`
  // stays alive and unchanged.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
// A missing key and a value that is not a string both read as the empty string, so callers cannot
// tell the two apart.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}
template <class T>
std::optional<T> read_as(const json::Value* v) {
  // A missing pointer, a JSON null and a value that fails to decode as `T` all come back as
  // nullopt, so a malformed stored field never stops the rest of the run from being read.
  if (!v || v->is_null()) return std::nullopt;
  auto read = json::from_value<T>(*v);
  return read ? std::optional<T>(std::move(*read)) : std::nullopt;
}
std::vector<ArtifactRef> files_of(const json::Value& v) {
  // If the list cannot be decoded it counts as no files at all, the same as when the key is
  // absent.
  return read_as<std::vector<ArtifactRef>>(member(v, "files")).value_or(std::vector<ArtifactRef>{});
}

struct RunQuestion {
  std::string id;
  std::string title;
  std::string detail;
  std::string digest;
  std::vector<ArtifactRef> files;
  // True once the stored `decision` is present and not null, whatever it says. Such a question is
  // no longer put to the person.
  bool decided = false;
  // Set when the question is about a request that could be decoded. It then supplies the title,
  // detail and task in place of the plain texts above.
  std::optional<ApprovalRequest> action;
};
// `decision` is looked up first because two facts are needed from it: that the key exists and that
// its value is not null.
RunQuestion run_question(const json::Value& v) {
  const json::Value* decision = member(v, "decision");
  return RunQuestion{.id = text_of(v, "id"),
                     .title = text_of(v, "title"),
                     .detail = text_of(v, "detail"),
                     .digest = text_of(v, "digest"),
                     .files = files_of(v),
                     .decided = decision && !decision->is_null(),
                     .action = read_as<ApprovalRequest>(member(v, "action"))};
}

// An owned copy of the parts of the stored run that a view needs, so nothing here points back into
// the JSON. `phase` stays a plain string, and a phase that `state_of` does not know leaves the
// state worked out from tasks and turns in place.
struct Run {
  std::string id;
  std::string phase;
  bool cancel_requested = false;
  std::vector<RunQuestion> questions;  // the steps' first, then the map's in key order
  std::vector<ArtifactRef> step_outputs;
  std::string origin;  // the origin's kind: "manual", "schedule", "schedule_manual", "webhook"
  std::string output_text;
  std::uint64_t updated_ms = 0;
};
// Fills in what it can and leaves the defaults of `Run` for anything absent or of the wrong type;
// it has no failure result. All lookups go through `member`, so a step that is not an object
// simply yields nothing.
Run read_run(const json::Value& v) {
  Run run;
  run.id = text_of(v, "id");
  run.phase = text_of(v, "phase");
  // Only a real JSON boolean counts. A text such as "true" leaves the flag false.
  if (const auto* c = member(v, "cancel_requested"); c && c->is_boolean())
    run.cancel_requested = c->get<bool>();
  if (const auto* steps = member(v, "steps"); steps && steps->is_array())
    for (const json::Value& step : *steps) {
      if (const auto* q = member(step, "question"); q && q->is_object())
        run.questions.push_back(run_question(*q));
      if (const auto* out = member(step, "output"); out && out->is_object())
        for (auto& f : files_of(*out)) run.step_outputs.push_back(std::move(f));
    }
  if (const auto* qs = member(v, "questions"); qs && qs->is_object()) {
    // Sorting through a map makes the order of the questions depend on their keys and not on how
    // the stored object iterates. The map holds pointers into `v`, which is not changed while they
    // are in use.
    std::map<std::string, const json::Value*> by_key;
    for (auto it = qs->begin(); it != qs->end(); ++it) by_key[it.key()] = &it.value();
    for (const auto& [key, q] : by_key)
      if (q->is_object()) run.questions.push_back(run_question(*q));
  }
  // What started the run: the "kind" of its stored origin object.
  if (const auto* o = member(v, "origin")) run.origin = text_of(*o, "kind");
  if (const auto* out = member(v, "output")) run.output_text = text_of(*out, "text");
  // A negative number is refused before the unsigned read, because converting -5 would give
  // 18446744073709551611 and put this entry ahead of every real time. Refused or missing values
  // leave 0, which can never win the `max` in `view`.
  if (const auto* u = member(v, "updated_ms");
      u && (u->is_number_unsigned() || (u->is_number_integer() && u->get<std::int64_t>() >= 0)))
    run.updated_ms = u->get<std::uint64_t>();
  return run;
}

// ---- the entry's facts ----

bool unfinished(TaskState s) {
  return !vok_orchestrate::record::is_finished(s);
}

// No text, empty text and text of white space alone are all blank, so none of them counts as
// something delivered.
bool blank(const std::optional<std::string>& text) {
  return !text || vok_core::text::trim_white_space(*text).empty();
}

// Also true when there are no tasks at all, which lets an entry made of a run alone take its state
// and answer from that run.
bool all_tasks_in_runs(const WorkEntry& e) {
  return std::ranges::all_of(e.tasks, [](const TaskRecord& t) { return t.run.has_value(); });
}

// Gathers open questions in a fixed order: those of the entry's tasks, those of its conversation,
// then those of its run. The size of this list matters beyond display, since one open question is
// enough to make `state_of` answer Attention.
std::vector<Question> questions_of(const WorkEntry& e, const std::optional<Run>& run,
                                   const vok_turn::labels::Labels& labels,
                                   const std::vector<ConversationQuestion>& approvals) {
  std::vector<Question> out;
  // Shared by task and conversation questions, which differ only in their id and in whether they
  // name a task. Title, detail and choices are all derived from the request.
  const auto worded = [&](const ApprovalRequest& request, ApprovalRef id,
                          std::optional<std::string> task) {
    return Question{.files = {},
                    .request = request,
                    .id = std::move(id),
                    .task = std::move(task),
                    .title = vok_turn::approval::approval_title(request),
                    .detail = labels.approval_line(request),
                    .choices = vok_turn::approval::approval_choices(request)};
  };
  // A task that has finished can still carry a question nobody answered; it is left out, as are
  // questions that already have an answer.
  for (const TaskRecord& t : e.tasks)
    if (unfinished(t.state) && t.question && !t.question->answer)
      out.push_back(worded(t.question->request, t.question->id, t.id));
  // Approvals that name a task are skipped here, since the questions of tasks are taken from the
  // task records in the loop above.
  if (e.item.conversation)
    for (const ConversationQuestion& q : approvals)
      if (q.conversation == *e.item.conversation && !q.request.task)
        out.push_back(worded(q.request, q.id, std::nullopt));
  // The run's questions count only while it waits for approval and nobody has asked to cancel it.
  // In other phases an undecided question is ignored.
  if (run && run->phase == "waiting_approval" && !run->cancel_requested)
    for (const RunQuestion& q : run->questions) {
      if (q.decided) continue;
      // A run's question is offered these two choices even when it carries an action, unlike the
      // other questions, whose choices come from the request. Approving therefore means this one
      // time only.
      std::vector<vok_turn::approval::Choice> choices = {
          {.label = "Approve",
           .decision = vok_runtime::approval::ApprovalDecision::AllowOnce,
           .hint = {}},
          {.label = "Deny", .decision = vok_runtime::approval::ApprovalDecision::Deny, .hint = {}}};
      // The id joins the run, the question within it and the question's digest, because a
      // question's own id is only read from inside its run.
      out.push_back(
          Question{.files = q.files,
                   .request = q.action,
                   .id = AutomationRef{run->id, q.id, q.digest},
                   .task = q.action ? q.action->task : std::nullopt,
                   // An action's question is worded as the chat's card words it.
                   .title = q.action ? vok_turn::approval::approval_title(*q.action) : q.title,
                   .detail = q.action ? labels.approval_line(*q.action) : q.detail,
                   .choices = std::move(choices)});
    }
  return out;
}

// Works in two stages. The first ranks what tasks, turns and failures show, and the second lets
// the run's phase replace that result when the entry has nothing but the run behind it.
// `questions` is the count from `questions_of`, so that must be called first.
State state_of(const WorkEntry& e, const std::optional<Run>& run, std::size_t questions) {
  const auto any_task = [&](auto pred) { return std::ranges::any_of(e.tasks, pred); };
  const auto any_turn = [&](auto pred) { return std::ranges::any_of(e.general, pred); };
  const auto task_in = [&](std::initializer_list<TaskState> states) {
    return any_task(
        [&](const TaskRecord& t) { return std::ranges::find(states, t.state) != states.end(); });
  };
  const auto turn_in = [&](std::initializer_list<GState> states) {
    return any_turn([&](const general::TurnOfWork& g) {
      return std::ranges::find(states, g.state) != states.end();
    });
  };
  // A turn that is still starting already counts as running.
  const bool running =
      task_in({TaskState::Running}) || turn_in({GState::Running, GState::Starting});
  // This also holds for running tasks, so it means "waiting" only because the chain below tests
  // `running` before it.
  const bool active = any_task([](const TaskRecord& t) { return unfinished(t.state); }) ||
                      turn_in({GState::Pending});
  // Task records that are missing count as a failure too. Failures marked interrupted are kept
  // apart, because they lead to a different state and reason.
  const bool failing =
      std::ranges::any_of(e.failures,
                          [](const auto& f) { return !f.resolved && !f.interrupted; }) ||
      !e.missing_tasks.empty();
  const bool interrupted =
      std::ranges::any_of(e.failures, [](const auto& f) { return !f.resolved && f.interrupted; });
  // Finishing is not enough: there must be a text that is not blank or at least one output. A Done
  // task whose result is two spaces and which has no outputs does not count.
  const bool delivered =
      any_task([](const TaskRecord& t) {
        return t.state == TaskState::Done && (!blank(t.result) || !t.outputs.empty());
      }) ||
      any_turn([](const general::TurnOfWork& g) {
        return g.state == GState::Completed && g.result &&
               (!blank(g.result->answer) || !g.result->outputs.empty());
      });

  State s;
  // The first match wins, so the order is the meaning. With one Done task that has a result and
  // one Running task, the entry is InProgress; with a result and an unresolved failure it is
  // Failed, because delivered work is tested after failures.
  if (questions > 0)
    s = State::Attention;
  else if (running)
    s = State::InProgress;
  else if (active)
    s = State::Waiting;
  else if (failing)
    s = State::Failed;
  else if (interrupted)
    s = State::Interrupted;
  else if (delivered)
    s = State::Completed;
  else if (task_in({TaskState::Cancelled}) || turn_in({GState::Cancelled}))
    s = State::Cancelled;
  else if (!e.failures.empty() &&
           std::ranges::all_of(e.failures, [](const auto& f) { return f.resolved; }))
    s = State::Resolved;
  else if (turn_in({GState::Deleted}))
    s = State::Failed;
  else
    s = State::Waiting;

  // The phase decides only if there are no open questions, no chat turns and no task from outside
  // a run. With one chat turn in the entry, a run in phase "completed" changes nothing here.
  if (questions == 0 && run && e.general.empty() && all_tasks_in_runs(e)) {
    // Unlike `failing` above, this counts interrupted failures too. It splits the "failed" phase:
    // Failed while an unresolved failure remains, Resolved otherwise.
    const bool unresolved =
        std::ranges::any_of(e.failures, [](const auto& f) { return !f.resolved; });
    if (run->phase == "pending")
      s = State::Waiting;
    else if (run->phase == "running")
      s = State::InProgress;
    else if (run->phase == "waiting_approval")
      s = State::Attention;
    else if (run->phase == "completed")
      s = State::Completed;
    else if (run->phase == "failed")
      s = unresolved ? State::Failed : State::Resolved;
    else if (run->phase == "cancelled")
      s = State::Cancelled;
    else if (run->phase == "interrupted")
      s = State::Interrupted;
  }
  return s;
}

// Only Interrupted and Waiting carry a reason; other states return nullopt. It takes the final
// state, so it has to run after `state_of`.
std::optional<std::string> reason_of(const WorkEntry& e, State s) {
  if (s == State::Interrupted) return "Open the conversation to continue";
  if (s != State::Waiting) return std::nullopt;
  const auto any = [&](std::initializer_list<TaskState> states) {
    return std::ranges::any_of(e.tasks, [&](const TaskRecord& t) {
      return std::ranges::find(states, t.state) != states.end();
    });
  };
  // Suspended is tested first, so an entry with one suspended and one pending task reads "Paused".
  // An entry with no tasks, such as a pending run, falls through to the last text.
  if (any({TaskState::Suspended})) return "Paused";
  if (any({TaskState::Pending, TaskState::Waiting})) return "Waiting for an earlier step";
  return "Waiting to start";
}

// Walks the failures from the back, so the last unresolved one is shown. It does not look at the
// state: an entry still in progress can carry the error of an earlier attempt.
std::optional<std::string> error_of(const WorkEntry& e) {
  for (auto it = e.failures.rbegin(); it != e.failures.rend(); ++it)
    if (!it->resolved) return vok_turn::fmt::clip(it->error, kErrorChars);
  if (!e.missing_tasks.empty()) return "Some work records are unavailable";
  if (std::ranges::any_of(e.general, [](const auto& g) { return g.state == GState::Deleted; }))
    return "The conversation was deleted";
  return std::nullopt;
}

// When there is a run, its stored origin decides alone and the tasks are not asked. Kinds other
// than "schedule" and "webhook", including "schedule_manual" and an empty one, are reported as
// "manual".
std::string origin_of(const WorkEntry& e, const std::optional<Run>& run) {
  if (run) {
    if (run->origin == "schedule") return "schedule";
    if (run->origin == "webhook") return "webhook";
    return "manual";
  }
  return std::ranges::any_of(e.tasks, [](const TaskRecord& t) { return t.schedule.has_value(); })
             ? "schedule"
             : "manual";
}

json::Value value_of(const auto& v) {
  auto written = json::to_value(v);
  // A value that cannot be written becomes a default JSON value, so one bad part does not cost the
  // whole document.
  return written ? std::move(*written) : json::Value();
}
// `value` written through its table `table`.
template <class T, class... F>
json::Value written(const json::Record<T, F...>& table, const T& value) {
  json::ValueWriter w(json::InvalidUtf8::replace);
  // Texts are repaired, and numbers, flags and JSON values always write: nothing fails here.
  (void)table.write(w, value);
  return w.take();
}

}  // namespace

std::string_view state_word(State state) {
  // Indexed by the number of the enumerator, so the order must match `State`, starting with
  // Attention at 0. A new state needs its text at the same place here and in `state_label`.
  static constexpr std::string_view kWords[] = {"attention", "in_progress", "waiting",
                                                "completed", "resolved",    "failed",
                                                "cancelled", "interrupted"};
  return kWords[static_cast<std::size_t>(state)];
}

std::string_view state_label(State state) {
  static constexpr std::string_view kLabels[] = {
      "Needs your attention", "In progress", "Waiting",    "Completed", "Resolved",
      "Could not finish",     "Cancelled",   "Interrupted"};
  return kLabels[static_cast<std::size_t>(state)];
}

// Picks one answer out of several: the run's own text if the run is all there is, else the later
// of the newest task result and the newest turn answer. It reads the run from the entry itself, so
// it can be called without going through `view`.
std::optional<std::string> retained_answer(const WorkEntry& e) {
  const std::optional<Run> run = e.run ? std::optional<Run>(read_run(*e.run)) : std::nullopt;
  if (e.general.empty() && all_tasks_in_runs(e) && run && !run->output_text.empty())
    return run->output_text;
  const TaskRecord* task = nullptr;
  // Adding one keeps a task finished at 0 apart from one with no finish time: they rank as 1 and
  // 0. When finish times are equal, the creation time decides.
  const auto finished_key = [](const TaskRecord& t) {
    // A missing finish ranks below every present one.
    return std::pair(t.finished_ms ? *t.finished_ms + 1 : 0, t.created_ms);
  };
  for (const TaskRecord& t : e.tasks) {
    // With a run present, its tasks are passed over, so only results from outside the run compete
    // here.
    if (!t.result || (run && t.run)) continue;
    // `>=` lets the later task in the list win a full tie.
    if (!task || finished_key(t) >= finished_key(*task)) task = &t;
  }
  const general::GeneralWorkResult* turn = nullptr;
  const auto at_key = [](const general::GeneralWorkResult& r) {
    return r.at_ms ? *r.at_ms + 1 : 0;
  };
  for (const general::TurnOfWork& g : e.general) {
    if (!g.result || !g.result->answer) continue;
    if (!turn || at_key(*g.result) >= at_key(*turn)) turn = &*g.result;
  }
  // The task wins if there is no turn answer, if the turn has no time, or if the task finished no
  // earlier than the turn. A task finished at 2000 beats a turn at 1500, while a task without a
  // finish time loses to any turn that has one.
  if (task && (!turn || !turn->at_ms || (task->finished_ms && *task->finished_ms >= *turn->at_ms)))
    return task->result;
  if (turn) return turn->answer;
  return std::nullopt;
}

// Turns one entry into what is shown. The entry is taken by value so its texts can be moved out at
// the end, and each helper that reads it must run before those moves. Questions come first, then
// the state that depends on their number, then the reason that depends on the state.
WorkView view(WorkEntry e, const vok_turn::labels::Labels& labels,
              const std::vector<ConversationQuestion>& approvals) {
  const std::optional<Run> run = e.run ? std::optional<Run>(read_run(*e.run)) : std::nullopt;
  WorkView v;
  v.questions = questions_of(e, run, labels, approvals);
  v.state = state_of(e, run, v.questions.size());
  v.status = std::string(state_label(v.state));
  v.reason = reason_of(e, v.state);
  if (auto kept = retained_answer(e)) v.summary = vok_turn::fmt::clip(*kept, kSummaryChars);
  v.error = error_of(e);
  v.origin = origin_of(e, run);
  v.updated_ms = e.item.updated_ms;
  // Takes the later of the two times, as the run may have changed after the item did.
  if (run) v.updated_ms = std::max(v.updated_ms, run->updated_ms);

  // Each artifact once, where the walk first meets it: tasks, then results, then the run.
  vok_orchestrate::record::ArtifactWalk outputs;
  const auto add = [&](const std::vector<ArtifactRef>& refs) { outputs.add(refs); };
  for (const TaskRecord& t : e.tasks) {
    v.tasks.push_back(t.id);
    if (unfinished(t.state)) v.cancel_tasks.push_back(t.id);
    // Only tasks outside a run that failed or were cancelled without leaving a result qualify.
    // Each match overwrites the one before, so the last in the list is kept.
    if (!t.run && (t.state == TaskState::Failed || t.state == TaskState::Cancelled) && !t.result)
      v.retry_task = t.id;
    add(t.outputs);
  }
  for (const auto& g : e.general)
    if (g.result) add(g.result->outputs);
  if (run) add(run->step_outputs);
  v.outputs = std::move(outputs).take();
  // A turn counts here only when starting or running, not when pending. A run counts in its three
  // phases before the end, including while it waits for approval.
  v.cancel_conversation =
      std::ranges::any_of(e.general,
                          [](const auto& g) {
                            return g.state == GState::Starting || g.state == GState::Running;
                          }) ||
      (run &&
       (run->phase == "pending" || run->phase == "running" || run->phase == "waiting_approval"));

  // From here on the entry is emptied field by field, so code that still needs it belongs above
  // this line.
  v.delivery_error = std::move(e.delivery_error);
  v.run = e.item.run;
  v.id = std::move(e.item.id);
  v.project = std::move(e.item.project);
  v.title = std::move(e.item.title);
  v.target = std::move(e.target);
  v.start_receipt = std::move(e.active_receipt);
  v.conversation = std::move(e.item.conversation);
  v.conversation_missing = e.conversation_missing;
  // The first of the item's own task ids is the root. It comes from `item.tasks`, not from the
  // task records walked above, and stays unset when that list is empty.
  if (!e.item.tasks.empty()) v.root_task = e.item.tasks.front();
  v.failures = std::move(e.failures);
  return v;
}

// Moves each entry out of the page into `view`, keeping their order, and passes the marker for the
// next page on untouched.
Page project(WorkPage page, const vok_turn::labels::Labels& labels,
             const std::vector<ConversationQuestion>& approvals) {
  Page out;
  out.items.reserve(page.entries.size());
  for (WorkEntry& e : page.entries) out.items.push_back(view(std::move(e), labels, approvals));
  out.next = std::move(page.next);
  return out;
}

json::Value to_json(const Question& q) {
  // `id` starts as an empty value and is filled in below, because its JSON form depends on which
  // kind of id the question has.
  records::WrittenQuestion out{.files = value_of(q.files),
                               .request = q.request ? value_of(*q.request) : json::Value(),
                               .id = json::Value(),
                               .task = q.task,
                               .title = q.title,
                               .detail = q.detail,
                               .choices = value_of(q.choices)};
  // The kind of JSON tells the ids apart: text for one, a number for another, and an object with
  // run, question and digest for an automation's question.
  if (const auto* task = std::get_if<std::string>(&q.id))
    out.id = *task;
  else if (const auto* number = std::get_if<std::uint64_t>(&q.id))
    out.id = *number;
  else {
    const auto& a = std::get<AutomationRef>(q.id);
    json::Value id = json::Value::object();
    id["run"] = a.run;
    id["question"] = a.question;
    id["digest"] = a.digest;
    out.id = std::move(id);
  }
  return written(records::kQuestion, out);
}

json::Value to_json(const WorkView& v) {
  // `state` is the fixed word meant for programs and `status` the wording shown to people, both
  // from the same enum value. A missing target is written as an empty JSON value.
  records::WrittenView out{.delivery_error = v.delivery_error,
                           .run = v.run,
                           .id = v.id,
                           .project = v.project,
                           .title = v.title,
                           .target = v.target ? value_of(*v.target) : json::Value(),
                           .start_receipt = v.start_receipt,
                           .conversation = v.conversation,
                           .conversation_missing = v.conversation_missing,
                           .root_task = v.root_task,
                           .tasks = v.tasks,
                           .state = std::string(state_word(v.state)),
                           .status = v.status,
                           .reason = v.reason,
                           .questions = json::Value::array(),
                           .summary = v.summary,
                           .error = v.error,
                           .failures = value_of(v.failures),
                           .outputs = value_of(v.outputs),
                           .origin = v.origin,
                           .updated_ms = v.updated_ms,
                           .cancel_tasks = v.cancel_tasks,
                           .cancel_conversation = v.cancel_conversation,
                           .retry_task = v.retry_task};
  // Questions go through their own `to_json`, not `value_of`, so that their ids get the right
  // form.
  for (const Question& q : v.questions) out.questions.push_back(to_json(q));
  return written(records::kView, out);
}

json::Value to_json(const Page& page) {
  records::WrittenPage out{.items = json::Value::array(), .next = page.next};
  for (const WorkView& v : page.items) out.items.push_back(to_json(v));
  return written(records::kPage, out);
}

}  // namespace vok_interact::work
