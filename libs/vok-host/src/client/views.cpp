// The client views (api.hpp): home, the chat list, projects, computers, one conversation, an
// agent's conversation; and the host calls and sets they read.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "../approvals.hpp"
#include "../attention.hpp"
#include "../context.hpp"
#include "../conversations.hpp"
#include "../window_views.hpp"
#include "api.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_host/model_selection.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/runs/attention.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::client {

namespace {

// The most turns asked of "chat_read" and the most tasks shown for an agent. It counts turns and
// tasks, not messages: one of them can give both a question and an answer, so up to 100 messages.
constexpr std::size_t kMessages = 50;

// A null pointer or a value that is not a string gives false, so the result of member() can be
// passed in unchecked.
bool is_text(const Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool open_task(vok_orchestrate::record::TaskState s) {
  using vok_orchestrate::record::TaskState;
  // Decides which tasks home lists as working. Suspended is not among them; agent_conversation
  // shows such a task with an answer.
  return s == TaskState::Pending || s == TaskState::Queued || s == TaskState::Running ||
         s == TaskState::Waiting;
}

// The label of this computer, as a list shows it when "places" names none.
constexpr std::string_view kHere = "This computer";

// How far back the home view reads finished automation runs: 7 days.
constexpr std::uint64_t kRunWindowMs = 604'800'000;

bool open_run(vok_orchestrate::automation::RunPhase phase) {
  using vok_orchestrate::automation::RunPhase;
  // Separates the runs home shows as working from the finished ones that come back in the same
  // read.
  return phase == RunPhase::pending || phase == RunPhase::running ||
         phase == RunPhase::waiting_approval;
}

// An open automation run as a working entry: its automation's name, its current step's name
// (the first step execution not completed, by its id in the draft), its age in seconds.
Value run_item(const vok_orchestrate::automation::Run& run, std::uint64_t now_ms) {
  using vok_orchestrate::automation::StepPhase;
  // Stays as the step's name when every step is completed or when the current step's id is not in
  // the draft.
  std::string step = "Working";
  // The step executions carry only the id used here, so the name is looked up in the draft of the
  // run's own revision. With phases completed, completed, running, the third execution is the
  // current one.
  const auto current = std::ranges::find_if(
      run.steps, [](const auto& s) { return s.phase != StepPhase::completed; });
  if (current != run.steps.end()) {
    const auto& draft = run.revision.draft.steps;
    const auto named =
        std::ranges::find_if(draft, [&](const auto& s) { return s.id == current->id; });
    if (named != draft.end()) step = named->name;
  }
  Value entry = Value::object();
  entry["id"] = run.id;
  entry["title"] = run.revision.draft.name;
  entry["step"] = std::move(step);
  entry["teammate"] = "VOK";
  entry["computer"] = kHere;
  // The comparison keeps the unsigned subtraction from wrapping when the run was created after
  // now_ms. That happens in practice because home cuts now_ms to whole seconds: created at 12400
  // with now_ms 12000 gives 0, created at 10500 gives 1.
  entry["elapsedSeconds"] = now_ms >= run.created_ms ? (now_ms - run.created_ms) / 1000 : 0;
  entry["phase"] = "working";
  entry["chatId"] = run.conversation;
  return entry;
}

// The label of this computer: the "here" of "places", else "This computer".
std::string here_of(const Value& places) {
  // A missing "here" and one that is not a string both fall back to the fixed label.
  const auto* here = member(places, "here");
  return here && here->is_string() ? here->get<std::string>() : std::string(kHere);
}

}  // namespace

Api::Api(Conversations& host) : host_(host) {}
Api::~Api() = default;

// Looks the method up in the host's table of rows and answers it with a context built for this
// call alone. The views read through here by method name, so renaming a row breaks them at run
// time, not when they are built.
Result<Value> Api::call(std::string_view method, Value params, const CancelToken& cancel) const {
  const rows::Row* row = rows::find(method);
  if (!row) return fail(fmt::format("unknown method `{}`", method));
  const Context context(host_);
  return rows::answer(*row, method, context, params, cancel);
}

// Gathers the ids of sessions marked "execution_managed" with a boolean true; all_chats leaves
// these out of the list. A missing mark or one of another type counts as not managed.
Result<std::vector<std::string>> Api::internal_sessions() const {
  auto listed = host_.engine_->store()->sessions().list(std::nullopt);
  if (!listed) return fail(listed.error().message());
  std::vector<std::string> out;
  for (const auto& s : *listed)
    if (const auto* managed = member(s, "execution_managed");
        managed && managed->is_boolean() && managed->get<bool>())
      if (const auto* id = member(s, "id"); id && id->is_string()) out.push_back(*id);
  return out;
}

// Only the conversation view reads `argument`; the others ignore it.
Result<Value> Api::view(ClientView view, std::string_view argument, const CancelToken& cancel) {
  switch (view) {
    case ClientView::home:
      return home(cancel);
    case ClientView::chats:
      return chats(cancel);
    case ClientView::conversation:
      return conversation(argument, cancel);
    case ClientView::projects:
      return projects(cancel);
    case ClientView::computers:
      return computers(cancel);
    case ClientView::agents: {
      Value all = VOK_TRY(call("agents", Value{{"all", true}}, cancel));
      Value out = Value::object();
      // An answer that is not an array becomes an empty list, so "agents" is an array in every
      // answer that succeeds.
      out["agents"] = all.is_array() ? std::move(all) : Value::array();
      return out;
    }
  }
  return fail("no such view");
}

// Merges three sources into one list: plain sessions, agents, and the further threads of each
// agent. chats returns the whole list, and home takes its first entry as the most recent chat, so
// a change to the order here changes both.
Result<Value> Api::all_chats(const CancelToken& cancel) {
  using vok_orchestrate::record::AgentState;
  const auto agents_now = VOK_TRY(agents());
  std::set<std::string, std::less<>> scopes;
  // Terminated agents are included on purpose of the filter below: the sessions in their scope
  // stay out of the list even though the agents themselves are no longer shown.
  for (const auto& a : agents_now) scopes.insert(a.record.scope);
  const Value sessions = VOK_TRY(call("sessions", Value{{"all", true}}, cancel));
  const auto internal = VOK_TRY(internal_sessions());
  const std::set<std::string, std::less<>> hidden(internal.begin(), internal.end());
  std::vector<Value> out;
  if (sessions.is_array()) {
    for (const auto& s : sessions) {
      // A session whose project is an agent's scope is not listed as a plain chat; the agent is
      // represented by its own entry and those of its threads.
      if (const auto* p = member(s, "project"); p && p->is_string() && scopes.contains(*p))
        continue;
      if (const auto* id = member(s, "id"); id && id->is_string() && hidden.contains(*id)) continue;
      out.push_back(chat_item(s));
    }
  }
  for (const auto& a : agents_now)
    if (a.record.state != AgentState::Terminated) out.push_back(agent_item(a));
  for (const auto& a : agents_now) {
    if (a.record.state == AgentState::Terminated) continue;
    const std::string project = a.project.id.str();
    auto threads = vok_orchestrate::threads::agent_threads(*host_.engine_, project, a.record.name);
    // One agent whose threads cannot be read costs only its thread entries, with a warning in the
    // log. Failing here would take the whole chat list, and home with it, down for one agent.
    if (!threads) {
      vok_os::log::warn(
          kTarget, "skipping the chats of an agent",
          {{"project", project}, {"agent", a.record.name}, {"error", threads.error().message()}});
      continue;
    }
    for (const auto& t : *threads) {
      // The loop above has already given the agent an entry of its own, so its default thread
      // would show up twice.
      if (t.is_default) continue;
      auto item = thread_item(a, t);
      if (!item) {
        vok_os::log::warn(
            kTarget, "skipping a chat that has no readable time",
            {{"project", project}, {"agent", a.record.name}, {"error", item.error().message()}});
        continue;
      }
      out.push_back(std::move(*item));
    }
  }
  // Newest first by the texts of updatedAt, byte by byte; an entry without one goes last.
  std::ranges::stable_sort(out, [](const Value& a, const Value& b) {
    const auto* x = member(a, "updatedAt");
    const auto* y = member(b, "updatedAt");
    const bool xs = x && x->is_string();
    const bool ys = y && y->is_string();
    // If just one entry has a time, that one goes first. If neither has, the last line gives false
    // both ways, so the two count as equal, which the sort needs for a consistent order.
    if (xs != ys) return xs;
    return xs && x->get_ref<const std::string&>() > y->get_ref<const std::string&>();
  });
  Value list = Value::array();
  for (auto& item : out) list.push_back(std::move(item));
  return list;
}

Result<Value> Api::chats(const CancelToken& cancel) {
  Value out = Value::object();
  // The sequence is read before the list is built. Read afterwards, it could cover a change that
  // the list does not yet contain.
  out["sequence"] = decimal(host_.feed_->seq());
  out["chats"] = VOK_TRY(all_chats(cancel));
  return out;
}

// Gathers one snapshot from the attention items, the chat list, the running turns, the open agent
// tasks and the open automation runs. Apart from agent threads skipped inside all_chats, a failure
// in one of these reads fails the whole view.
Result<Value> Api::home(const CancelToken& cancel) {
  // Read ahead of everything else, so that a change arriving while the view is built is not
  // covered by the number the view reports.
  const std::uint64_t seq = host_.feed_->seq();
  Value attention = Value::array();
  Value recent = Value::array();
  const Value waiting = VOK_TRY(attention_everywhere(Context(host_)));
  if (const auto* items = member(waiting, "items"); items && items->is_array()) {
    for (const auto& item : *items) {
      // Questions go to "attention", finished and failed items to "recent"; an item of another
      // kind appears in neither.
      if (is_text(member(item, "kind"), "question"))
        attention.push_back(attention_item(item));
      else if (is_text(member(item, "kind"), "finished") || is_text(member(item, "kind"), "failed"))
        recent.push_back(result_item(item));
    }
  }
  const Value chats_now = VOK_TRY(all_chats(cancel));
  Value working = Value::array();
  // The running turns as "working" lists them: this computer's chats, then the held chats'.
  const Value running = VOK_TRY(call("working", Value::object(), cancel));
  if (running.is_array())
    for (const auto& w : running) working.push_back(working_item(w));
  // These entries follow the running turns, and the automation runs come after them, so the list
  // is grouped by source and not sorted by time.
  for (const auto& agent : VOK_TRY(agents())) {
    for (const auto& task : VOK_TRY(agent_tasks(agent, std::nullopt))) {
      if (!open_task(task.state)) continue;
      Value entry = Value::object();
      entry["id"] = task.id;
      entry["title"] = task.objective;
      entry["step"] = task_step(task);
      entry["teammate"] = agent.record.name;
      entry["computer"] = kHere;
      entry["elapsedSeconds"] = 0;
      entry["phase"] = "working";
      entry["chatId"] = agent.id();
      working.push_back(std::move(entry));
    }
  }
  // The open automation runs end the list, read with the finished ones of the last 7 days.
  const std::uint64_t now_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, vok_core::time::now_unix_ms() / 1000)) *
      1000;
  // now_ms was cut to whole seconds and held at 0 or above. The comparison keeps the start of the
  // window from wrapping below zero when the clock stands less than 7 days after the epoch; the
  // window then starts at 0.
  auto runs = vok_orchestrate::runs::attention_runs(
      *host_.engine_->store(), now_ms > kRunWindowMs ? now_ms - kRunWindowMs : 0);
  if (!runs) return fail(runs.error().message());
  // Finished runs inside the window are returned too, but they are not working and are passed over
  // here.
  for (const auto& run : *runs)
    if (open_run(run.phase)) working.push_back(run_item(run, now_ms));
  Value out = Value::object();
  out["sequence"] = decimal(seq);
  out["attention"] = std::move(attention);
  out["working"] = std::move(working);
  out["recent"] = std::move(recent);
  // The list is sorted newest first, so its front is the most recent chat. Without chats the field
  // is null and not absent.
  out["mostRecentChat"] = chats_now.empty() ? Value(nullptr) : chats_now.front();
  return out;
}

Result<Value> Api::projects(const CancelToken& cancel) {
  const std::uint64_t seq = host_.feed_->seq();
  // Each project gets this computer's label, since the projects read here carry no computer that
  // is used.
  const std::string here = here_of(VOK_TRY(call("places", Value::object(), cancel)));
  const Value listed = VOK_TRY(call("projects", Value::object(), cancel));
  vok_protocol::ProjectsSnapshot out{.sequence = vok_protocol::DecimalString::of(seq),
                                     .projects = {}};
  if (listed.is_array()) {
    for (const auto& p : listed) {
      const auto* id = member(p, "id");
      const auto* name = member(p, "name");
      const auto* workspace = member(p, "workspace");
      // A project with missing fields is still listed, with an empty id or the name "Project". An
      // empty workspace text counts as having no folder.
      out.projects.push_back(vok_protocol::ProjectSummary{
          .id = id && id->is_string() ? id->get<std::string>() : std::string(),
          .name = name && name->is_string() ? name->get<std::string>() : std::string("Project"),
          .computer = here,
          .has_folder = workspace && workspace->is_string() &&
                        !workspace->get_ref<const std::string&>().empty()});
    }
  }
  // Invalid UTF-8 in a name is to be replaced during encoding, so that one bad name does not cost
  // the client the whole snapshot.
  auto v = vok_core::json::to_value(out, vok_core::json::InvalidUtf8::replace);
  if (!v) return fail(v.error().message());
  return *v;
}

Result<Value> Api::computers(const CancelToken& cancel) {
  // This computer, then each place the runtime follows as "places" lists it.
  const Value places = VOK_TRY(call("places", Value::object(), cancel));
  const std::string here = here_of(places);
  // This computer is put in first and without a check, so the list holds at least one entry even
  // when "places" lists none.
  vok_protocol::ComputersSnapshot out{
      .here = here,
      .computers = {vok_protocol::ComputerSummary{.name = here,
                                                  .state = "ok",
                                                  .project_terminal = true,
                                                  .unavailable_reason = std::nullopt}}};
  if (const auto* listed = member(places, "places"); listed && listed->is_array())
    for (const auto& place : *listed)
      out.computers.push_back(vok_protocol::computer_summary(place));
  auto v = vok_core::json::to_value(out, vok_core::json::InvalidUtf8::replace);
  if (!v) return fail(v.error().message());
  return *v;
}

// An id that belongs to an agent is handed to agent_conversation; any other is looked up among the
// sessions and built from "chat_read". Both paths return the same top-level fields, so a field
// added to one is needed in the other as well.
Result<Value> Api::conversation(std::string_view id, const CancelToken& cancel) {
  if (auto agent = VOK_TRY(agent_of(id))) {
    std::optional<std::string> thread;
    // The same rule as in results: an id that is neither in "agent:" form nor the agent's own
    // session names a thread.
    if (!id.starts_with("agent:") && agent->record.session != id) thread = std::string(id);
    Value out = VOK_TRY(agent_conversation(*agent, thread, cancel));
    // The client gets back the id it asked with, whichever id the agent's or thread's item
    // carries.
    out["chat"]["id"] = std::string(id);
    return out;
  }
  const Value sessions = VOK_TRY(call("sessions", Value{{"all", true}}, cancel));
  // Points into `sessions`, which therefore has to stay alive and unchanged until chat_item has
  // read the row.
  const Value* row = nullptr;
  if (sessions.is_array())
    for (const auto& s : sessions)
      if (is_text(member(s, "id"), id)) {
        row = &s;
        break;
      }
  if (!row) return fail("that chat no longer exists");
  const Value chat = chat_item(*row);
  // The chat as "chat_read" gives it: its summary, whether a turn runs, its last turns and its
  // questions.
  const Value read =
      VOK_TRY(call("chat_read", Value{{"session", std::string(id)}, {"limit", kMessages}}, cancel));
  // The name used when the chat's summary names no model; chat_model receives it as the fallback.
  std::string fallback = "Current model";
  if (const auto* summary = member(read, "summary"))
    if (const auto* named = member(*summary, "model"); named && named->is_string())
      fallback = named->get<std::string>();
  const auto* turn = member(read, "running");
  // A missing or null "running" means that no turn runs. The flag also goes to chat_model,
  // negated, and decides "activeTurnId".
  const bool running = turn && !turn->is_null();
  auto model = vok_core::json::to_value(VOK_TRY(chat_model(id, fallback, !running)));
  if (!model) return fail(model.error().message());
  const Value* read_transcript = member(read, "transcript");
  const Value transcript = read_transcript ? *read_transcript : Value();
  // The messages below all carry the chat's own updatedAt, not a time for each turn; without one
  // the text is empty.
  const std::string created = chat.contains("updatedAt") && chat["updatedAt"].is_string()
                                  ? chat["updatedAt"].get<std::string>()
                                  : std::string();
  Value messages = Value::array();
  if (transcript.is_array()) {
    for (const auto& turn : transcript) {
      // The turn's own index keeps message ids the same when the window of turns moves on. Only a
      // turn without one falls back to the number of messages so far. For chat "ab" and index 3
      // the ids are "ab-3-person" and "ab-3-teammate".
      std::uint64_t index = messages.size();
      if (const auto* i = member(turn, "index"); i && i->is_number_unsigned())
        index = i->get<std::uint64_t>();
      const std::string prefix = fmt::format("{}-{}", id, index);
      if (const auto* input = member(turn, "input");
          input && input->is_string() && !input->get_ref<const std::string&>().empty()) {
        Value m = Value::object();
        m["id"] = prefix + "-person";
        m["role"] = "person";
        m["author"] = "You";
        m["body"] = *input;
        m["createdAt"] = created;
        m["delivery"] = "sent";
        messages.push_back(std::move(m));
      }
      // A turn without an answer, or with an empty one, gives only the person's message.
      if (const auto* answer = member(turn, "answer");
          answer && answer->is_string() && !answer->get_ref<const std::string&>().empty()) {
        Value m = Value::object();
        m["id"] = prefix + "-teammate";
        m["role"] = "teammate";
        m["author"] = "VOK";
        m["body"] = *answer;
        m["createdAt"] = created;
        messages.push_back(std::move(m));
      }
    }
  }
  // Questions come from two places: the chat's own read first, then the attention items of the
  // whole host. The second pass adds only those whose id is not there yet, so a question known to
  // both appears once.
  Value approvals = Value::array();
  if (const auto* asked = member(read, "approvals"); asked && asked->is_array())
    for (const auto& q : *asked) approvals.push_back(attention_item(q));
  const Value waiting = VOK_TRY(attention_everywhere(Context(host_)));
  if (const auto* items = member(waiting, "items"); items && items->is_array()) {
    for (const auto& item : *items) {
      const auto* runtime = member(item, "runtime");
      // Leaves out items that are not questions, that name a runtime, or that belong to another
      // chat.
      if (!is_text(member(item, "kind"), "question") || (runtime && !runtime->is_null()) ||
          !is_text(member(item, "chat"), id))
        continue;
      Value q = attention_item(item);
      // at() throws on a missing key, so this relies on attention_item setting "id" on each entry
      // it builds.
      if (std::ranges::none_of(approvals, [&](const Value& a) {
            return vok_core::json::equal(a.at("id"), q.at("id"));
          }))
        approvals.push_back(std::move(q));
    }
  }
  auto listed = results(id);
  if (!listed) {
    // Indexed by the numeric value of ResultFailure::Kind, so the names must stand in the order of
    // its enumerators, and a new kind needs a name here. A store failure reads "Store(...)" with
    // the error chain inside; the others are the bare name.
    static constexpr std::array<std::string_view, 4> kNames = {"ChatMissing", "ResultMissing",
                                                               "TooLarge", "Store"};
    const auto& e = listed.error();
    std::string debug(kNames[static_cast<std::size_t>(e.kind)]);
    if (e.kind == ResultFailure::Kind::store) debug += "(" + e.error.chain() + ")";
    return fail("could not read results: " + debug);
  }
  Value results_json = Value::array();
  for (const auto& r : *listed)
    results_json.push_back(VOK_TRY([&]() -> Result<Value> {
      auto v = vok_core::json::to_value(r, vok_core::json::InvalidUtf8::replace);
      if (!v) return fail(v.error().message());
      return *v;
    }()));
  Value out = Value::object();
  out["chat"] = chat;
  out["messages"] = std::move(messages);
  out["approvals"] = std::move(approvals);
  out["results"] = std::move(results_json);
  // For a plain chat this is the fixed text "running", not the id of a turn; agent_conversation
  // puts a task's id here.
  out["activeTurnId"] = running ? Value("running") : Value(nullptr);
  out["model"] = std::move(*model);
  return out;
}

// Builds the conversation from the agent's tasks instead of a transcript: a task can give a
// person's message from its objective and a teammate's message from its outcome. `thread` narrows
// the tasks, and through them the messages, the approvals and the active turn.
Result<Value> Api::agent_conversation(const ClientAgent& agent,
                                      const std::optional<std::string>& thread,
                                      const CancelToken& cancel) {
  using vok_orchestrate::record::AgentState;
  using vok_orchestrate::record::TaskState;
  const auto tasks = VOK_TRY(agent_tasks(agent, thread));
  Value schedules = Value::array();
  for (const auto& schedule : VOK_TRY(agent_schedules(agent))) {
    auto v = vok_core::json::to_value(schedule, vok_core::json::InvalidUtf8::replace);
    if (!v) return fail(v.error().message());
    schedules.push_back(std::move(*v));
  }

  vok_protocol::ConversationModel model;
  // A model set in the agent's spec wins over the one in its record. If no provider selection
  // matches it, only the display name is filled, and that comes from the record.
  const std::string text = agent.record.spec.model.value_or(agent.record.model);
  const auto listed = providers();
  if (auto selection = selection_for_canonical(listed, text)) {
    model.display = selection_display(listed, *selection).value_or(agent.record.model);
    model.selection = std::move(*selection);
  } else {
    model.display = agent.record.model;
  }
  // The model can be changed only while the agent is idle.
  model.can_select = agent.record.state == AgentState::Idle;

  Value messages = Value::array();
  // Keeps the last 50 tasks: with 120 tasks the loop starts at 70, with 50 or fewer at 0, so the
  // subtraction cannot wrap.
  const std::size_t first = tasks.size() > kMessages ? tasks.size() - kMessages : 0;
  for (std::size_t i = first; i < tasks.size(); ++i) {
    const auto& task = tasks[i];
    // A task that continues another gets no person's message, only its answer once it has one.
    if (!task.continues) {
      Value m = Value::object();
      m["id"] = task.id + "-input";
      m["role"] = "person";
      // A task handed over by another agent is shown under that agent's name; any other origin is
      // shown as "You".
      const auto* by = std::get_if<vok_orchestrate::record::origin::Agent>(&task.origin);
      m["author"] = by ? by->agent : std::string("You");
      m["body"] = task.objective;
      m["createdAt"] = rfc3339(task.created_ms);
      m["delivery"] = "sent";
      messages.push_back(std::move(m));
    }
    // The states that have something to show as an answer. A suspended task may have no finish
    // time, in which case the creation time stands in for it.
    if (task.state == TaskState::Suspended || task.state == TaskState::Done ||
        task.state == TaskState::Failed || task.state == TaskState::Cancelled) {
      Value m = Value::object();
      m["id"] = task.id + "-answer";
      m["role"] = "teammate";
      m["author"] = agent.record.name;
      m["body"] = task_step(task);
      m["createdAt"] = rfc3339(task.finished_ms.value_or(task.created_ms));
      messages.push_back(std::move(m));
    }
  }
  // Taken from all the tasks, not just the 50 shown, so a question from an older task still
  // reaches the client.
  std::set<std::string, std::less<>> ids;
  for (const auto& t : tasks) ids.insert(t.id);
  Value approvals = Value::array();
  const Value waiting = VOK_TRY(attention_everywhere(Context(host_)));
  if (const auto* items = member(waiting, "items"); items && items->is_array()) {
    for (const auto& item : *items) {
      const auto* runtime = member(item, "runtime");
      const auto* task = member(item, "task");
      // Project, agent and task must all match. The task id is what keeps questions of the agent's
      // other threads out when `thread` is set.
      if (is_text(member(item, "kind"), "question") && (!runtime || runtime->is_null()) &&
          is_text(member(item, "project"), agent.project.id.str()) &&
          is_text(member(item, "agent"), agent.record.name) && task && task->is_string() &&
          ids.contains(task->get_ref<const std::string&>()))
        approvals.push_back(attention_item(item));
    }
  }
  Value chat = agent_item(agent);
  // The thread's own item replaces the agent's. If no thread has this id, the agent's item stays
  // in place.
  if (thread) {
    auto threads = vok_orchestrate::threads::agent_threads(*host_.engine_, agent.project.id.str(),
                                                           agent.record.name);
    if (!threads) return fail(threads.error().message());
    for (const auto& t : *threads)
      if (t.id == *thread) {
        chat = VOK_TRY(thread_item(agent, t));
        break;
      }
  }
  // Set only after the chat item is final; set earlier, it would be lost when a thread's item
  // takes its place.
  chat["agent"]["schedules"] = schedules;
  // Listed under the agent's id, as result_file does, so the entries shown here are looked up in
  // the same list when one is opened.
  auto listed_results = results(agent.id());
  if (!listed_results)
    return fail("could not read results: Store(" + listed_results.error().error.chain() + ")");
  Value results_json = Value::array();
  for (const auto& r : *listed_results) {
    auto v = vok_core::json::to_value(r, vok_core::json::InvalidUtf8::replace);
    if (!v) return fail(v.error().message());
    results_json.push_back(std::move(*v));
  }
  Value active;
  // The first unfinished task in list order is the active one; if there is none, the value stays
  // null.
  for (const auto& t : tasks)
    if (vok_orchestrate::record::is_unfinished(t.state)) {
      active = t.id;
      break;
    }
  auto model_json = vok_core::json::to_value(model);
  if (!model_json) return fail(model_json.error().message());
  (void)cancel;
  Value out = Value::object();
  out["chat"] = std::move(chat);
  out["model"] = std::move(*model_json);
  out["messages"] = std::move(messages);
  out["approvals"] = std::move(approvals);
  out["results"] = std::move(results_json);
  out["activeTurnId"] = std::move(active);
  return out;
}

}  // namespace vok_host::client
