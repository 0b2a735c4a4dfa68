// The agents tool of a chat turn; see chat_tools.hpp.
#include "vok_orchestrate/tools/chat_tools.hpp"

#include "vok_tools/action_cache.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chat_wait.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/shaping.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/names/names.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_orchestrate/tools/colleagues.hpp"
#include "vok_orchestrate/work/board_control.hpp"

namespace vok_orchestrate::tools {

namespace {

using vok_core::action::ActionDescriptor;
using vok_tools::AdapterError;
using vok_tools::Value;

// Keeps only the message of the error. The methods here use it for failures met while doing the
// work; input that the model can correct goes back through `AdapterError::bad_input`, which also
// carries the action's name.
AdapterError chat_failed(const OrchError& e) {
  return AdapterError::Tool{e.message()};
}

// An empty description leaves the member out of the schema altogether, as for `tasks` of
// `agents.wait`, whose action text already explains it.
Value chat_array_schema(std::string_view description = {}) {
  Value v = Value::object();
  v["type"] = "array";
  v["items"] = string_schema();
  if (!description.empty()) v["description"] = std::string(description);
  return v;
}

// The string items of the member `key` when it is an array, in order; none otherwise.
std::vector<std::string> chat_strings(const Value& input, std::string_view key) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return out;
  // Items of another type are skipped without an error: ["t1", 3, "t2"] gives t1 and t2. A caller
  // cannot tell a missing member from an empty list or one without strings, as all three give an
  // empty vector.
  for (const Value& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// A capability as a model writes it: trimmed, every trailing ".*" dropped, lower case.
std::string chat_capability(std::string_view text) {
  // Works on a view, so the caller's text is left alone. " Web.*.* " is trimmed to "Web.*.*",
  // loses both suffixes and ends as "web". `create` compares this bare form with the listed names
  // and then adds a single ".*" back.
  std::string_view t = vok_core::text::trim_white_space(text);
  while (t.ends_with(".*")) t.remove_suffix(2);
  return vok_core::text::to_lower(t);
}

// The status of a hand-off in the lines `continued` gives.
std::string chat_status(const record::TaskRecord& t) {
  const std::string word(record::as_str(t.state));
  // The order of the cases matters: an unfinished task is described as under way even if its
  // record already holds an error or a result, and an error takes precedence over a result. A
  // finished task with neither gives just its state word.
  if (record::is_unfinished(t.state))
    return fmt::format("{}, still under way; its result is posted in this chat", word);
  if (t.error) return fmt::format("{}: {}", word, clip(*t.error, 120));
  if (t.result) return fmt::format("finished: {}", clip(*t.result, 160));
  return word;
}

}  // namespace

// ---- the bound of a chat's hand-offs ----

Status check_chat_starts(const core::LiveTable& live, std::string_view chat,
                         const std::optional<std::string>& work) {
  // The hand-off built here has to equal the one `chat_handoff` derives from a task's root, which
  // takes the chat from `report_to` and the work from the record. Hand-offs of the same chat under
  // another `work` are therefore counted apart, and those without a `work` form a group of their
  // own.
  return model_starts_left(
      started_for_chat(live, ChatHandoff{.chat = std::string(chat), .work = work}));
}

// Creates a task for a chat and starts it in two steps, so that `before_start` can learn the id
// while the task is not yet running. The spec must already name the chat in `report_to`: the count
// finds a chat's tasks by that member, so a task without it would not be held against the bound.
Result<std::string> submit_for_chat(core::Inner& core, std::string_view chat,
                                    std::string_view agent, spec::TaskSpec spec,
                                    const std::function<void(const std::string&)>& before_start) {
  // Held from the count to the start, so hand-offs in parallel cannot pass the bound.
  auto held = core.owners().creation_lock().lock(vok_os::sync::CancelToken::never());
  if (!held) return std::unexpected(OrchError::not_allowed("the hand-off was cancelled"));
  // Checked before anything is created, so a refused hand-off leaves no task behind. It also has
  // to read `spec.work` before the spec is moved into `create_run`.
  VOK_TRY(check_chat_starts(core.live(), chat, spec.work));
  // The external origin is part of what `chat_handoff` looks for; with an agent as origin the task
  // would not count as a hand-off of the chat.
  const std::string id = VOK_TRY(core.runs().create_run(
      agent, std::move(spec), record::Origin::external(), std::nullopt, std::nullopt));
  // Runs with the creation lock still held, after the task has its id and before it can end.
  // Whatever must be in place when the task finishes belongs here, not after the return.
  if (before_start) before_start(id);
  VOK_TRY(core.runs().start(id));
  return id;
}

// ---- agent creation ----

Result<record::AgentRecord> create_agent(core::Inner& core, spec::AgentSpec spec,
                                         const core::ExecutionSelection& selection,
                                         const vok_os::sync::CancelToken& cancel) {
  // Held until the function returns, so the check of the name and the creation act as one step
  // towards other holders of this lock, among them `create_colleague`. Two parallel requests for
  // one name cannot both pass the check.
  auto held = core.owners().creation_lock().lock(cancel);
  if (!held) return std::unexpected(OrchError::not_allowed("the creation was cancelled"));
  if (core.live().has_agent(spec.name))
    return std::unexpected(
        OrchError::not_allowed(fmt::format("agent `{}` already exists", spec.name)));
  // Acting without asking is the person's choice, never a model's.
  spec.allow_mutate = false;
  // Stays empty when the selection names neither a model nor an effort; the spec's own model
  // setting is then left as it came.
  std::optional<std::string> model;
  const std::shared_ptr<core::ModelResolver>& models = core.agents().models();
  // An effort alone, say reasoning "high" with no model, needs a model to apply to, so the default
  // is looked up first. A named model, with or without an effort, needs no such lookup and takes
  // the second branch.
  if (selection.reasoning && !selection.model) {
    // The effort applies to the model the new agent's lane would get by default.
    std::optional<std::string> fallback;
    if (models) {
      // The lane is worked out from the name the agent is going to have, since the agent itself
      // does not exist yet. It is resolved only to read which model it would get, and closed again
      // straight after.
      const std::string lane = core::agent_lane(core.project(), spec.name);
      const core::SharedModels resolved = VOK_TRY(models->resolve(lane, std::nullopt, cancel));
      fallback = models->selection_spec(*resolved);
      models->close(lane, cancel);
    }
    model = VOK_TRY(selection.apply(fallback));
  } else if (selection.model) {
    model = VOK_TRY(selection.apply(std::nullopt));
  }
  // The model is validated before the agent is recorded, so a refused one creates nothing. Without
  // a resolver there is nothing to ask, and the model is stored as given.
  if (model) {
    spec.model = *model;
    if (models) VOK_TRY(models->validate_selection(*model, cancel));
  }
  // The first two empty arguments are where `create_colleague` passes the creating task with its
  // root and the request key. An agent made from a chat has neither, so a repeated request is
  // refused by name instead of being answered with the earlier agent.
  return core.agents().spawn_record(std::move(spec), std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, cancel);
}

// ---- the tool ----

ChatTools::ChatTools(core::Handle core, std::string chat, std::optional<std::string> zone,
                     Capabilities capabilities)
    : core_(std::move(core)),
      chat_(std::move(chat)),
      zone_(std::move(zone)),
      capabilities_(std::move(capabilities)) {}

// Built anew from the members at each use. `agent` is empty and `unattended` is false because the
// caller is a chat turn, not an agent's task.
Scheduling ChatTools::scheduling() const {
  return Scheduling{
      .core = core_, .chat = chat_, .chat_zone = zone_, .agent = std::nullopt, .unattended = false};
}

std::string ChatTools::name() {
  return "agents";
}

std::vector<ActionDescriptor> ChatTools::actions() {
  return *action_list();
}

// Returns the shared list for the present roster, capability names and schedule texts, and builds
// it only when the cache has no list for that combination.
vok_tools::ActionList ChatTools::action_list() {
  // The descriptions depend on the roster and the capability names alone: a turn, and the
  // turns after it, share one list until either changes.
  static vok_tools::ActionCache cache;
  // Read again at each call, so a created or changed agent shows up in the key, and with it in the
  // description of `agents.delegate`, the next time the list is asked for.
  const std::string team = roster(core_->agents().lines());
  const std::vector<std::string>& names = capability_names();
  // The scheduling actions carry today's date and the first schedules as they are now: their
  // descriptions join the key, and their descriptors are made only with a new key.
  const Scheduling s = scheduling();
  Scheduling::Summaries texts = s.summaries(true, true, core_->schedule_table().calendar());
  // The key has to hold everything the builder below reads, because the static cache is shared by
  // every `ChatTools` object in the process. The separator keeps neighbouring parts apart: without
  // it, "ab" next to "c" and "a" next to "bc" would give the same key.
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", team, fmt::join(names, "\x1f"),
                                texts.schedule.value_or(""), texts.unschedule.value_or(""));
  // `texts` is moved from inside the builder. That is fine only because the key has already copied
  // what it needs and nothing after this call reads `texts`.
  return cache.get(key, [&] {
    std::vector<ActionDescriptor> list = descriptions(team, names);
    for (ActionDescriptor& d : s.actions(std::move(texts))) list.push_back(std::move(d));
    return list;
  });
}

const std::vector<std::string>& ChatTools::capability_names() {
  // The reader runs once per object, however many threads ask first, and the returned reference
  // stays valid as long as the object does. With no reader set the list stays empty. `create` does
  // not use this stored list but calls the reader itself.
  std::call_once(capabilities_read_, [&] {
    if (capabilities_) capability_names_ = capabilities_();
  });
  return capability_names_;
}

// Builds the three actions that hand off, wait and create. The roster ends the text of
// `agents.delegate` and the capability names end a text of `agents.create`; any further changing
// input put into these texts must also join the key in `action_list`.
std::vector<ActionDescriptor> ChatTools::descriptions(const std::string& team,
                                                      const std::vector<std::string>& names) {
  std::vector<ActionDescriptor> list;
  {
    Value p = Value::object();
    p["to"] = string_schema(std::nullopt, "the agent's name");
    p["objective"] = string_schema(std::nullopt, "what the agent must achieve");
    p["context"] = string_schema(std::nullopt,
                                 "only what it needs to know; it does not see this conversation");
    p["item"] = string_schema(
        std::nullopt, "the board item (w-…) this task works on; the item then follows the task");
    // Only `to` and `objective` are required, so the default promised in this text has to match
    // the reading of `wait` in `delegate`, which treats a missing member as true.
    Value wait = Value::object();
    wait["type"] = "boolean";
    wait["description"] =
        "wait for the result (default true); false returns at once, the task runs on and its "
        "result is posted in this chat";
    p["wait"] = std::move(wait);
    list.push_back(observe_action(
        "agents.delegate",
        "hand a self-contained task to an agent and get its result. Do quick work yourself; "
        "hand off work that is long, can run in parallel, or fits an agent's role. " +
            team,
        object_schema(Value::array({"to", "objective"}), std::move(p))));
  }
  {
    Value p = Value::object();
    p["tasks"] = chat_array_schema();
    // The ids it expects are those `delegate` returns as `task` when it does not wait.
    list.push_back(observe_action(
        "agents.wait", "wait for tasks handed off with wait: false and get their results",
        object_schema(Value::array({"tasks"}), std::move(p))));
  }
  {
    Value p = Value::object();
    p["name"] = string_schema(std::nullopt, "short, lowercase, e.g. reviewer");
    p["role"] = string_schema(std::nullopt, "one line on what it does");
    p["instructions"] = string_schema(std::nullopt, "how it works, as a system prompt");
    p["model"] =
        string_schema(std::nullopt, "provider:model (account allowed); omitted uses default");
    p["reasoning"] =
        string_schema(std::nullopt, "supported effort for the selected or default model");
    p["contacts"] = chat_array_schema(
        "permitted names, including future agents; connect both directions for discussion");
    p["skills"] = chat_array_schema("allowed skill names from SKILLS");
    // These names are offered without a suffix; `create` also accepts them with ".*" and in upper
    // case, through `chat_capability`.
    p["capabilities"] = chat_array_schema(fmt::format(
        "capabilities this role needs; omitted: all; choose: {}", fmt::join(names, ", ")));
    list.push_back(observe_action(
        "agents.create",
        "create a persistent specialist with its own context; changes still need approval",
        object_schema(Value::array({"name", "role"}), std::move(p))));
  }
  return list;
}

// Only `delegate` gets the run context, because it alone needs the turn's `work` and what the turn
// continues. The two scheduling actions go to a fresh `Scheduling`, without the cancel token.
vok_tools::Result<vok_tools::ActionOutput> ChatTools::run(std::string_view action, Value input,
                                                          const vok_tools::RunCtx& ctx,
                                                          const vok_os::sync::CancelToken& cancel) {
  if (action == "agents.wait") return wait(input, cancel);
  if (action == "agents.create") return create(input, cancel);
  if (action == "agents.delegate") return delegate(input, ctx, cancel);
  if (action == "agents.schedule" || action == "agents.unschedule")
    return scheduling().run(action, input);
  return std::unexpected(AdapterError::UnknownAction{std::string(action)});
}

// Resolves the agent, builds the task, then either takes up a hand-off of an interrupted turn or
// submits a new one. What comes back is the finished result or, if the turn does not wait, the id
// and present state.
vok_tools::Result<vok_tools::ActionOutput> ChatTools::delegate(
    const Value& input, const vok_tools::RunCtx& ctx, const vok_os::sync::CancelToken& cancel) {
  constexpr std::string_view action = "agents.delegate";
  // Terminated agents are left out before the name is resolved, so neither their names nor their
  // titles can match.
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const record::AgentLine& a : core_->agents().lines())
    if (a.state != record::AgentState::Terminated) candidates.emplace_back(a.name, a.title);
  auto to = names::resolve(input_text(input, "to"), candidates);
  if (!to) return std::unexpected(AdapterError::bad_input(action, to.error().message()));

  const std::string objective = input_text(input, "objective");
  const std::string context = input_text(input, "context");
  // Checked before the task is built or anything submitted. An empty context is allowed, an empty
  // objective is not.
  if (objective.empty())
    return std::unexpected(AdapterError::bad_input(action, "an objective is required"));
  spec::TaskSpec spec = spec::TaskSpec(objective).with_context(context);
  if (const std::string item = input_text(input, "item"); !item.empty())
    spec = std::move(spec).with_item(item);
  // Besides naming where the result goes, this is the member by which the new task is counted
  // towards the chat's bound.
  spec = std::move(spec).with_report_to(chat_);

  // A turn that carries on an interrupted one takes up what that turn handed to this agent.
  std::optional<record::TaskRecord> taken;
  if (ctx.work) {
    auto found = board::take_up(*core_, *to, ctx.continuing, *ctx.work);
    if (!found) return std::unexpected(chat_failed(found.error()));
    taken = std::move(*found);
    // Marks the task with the turn's work, by which `check_chat_starts` groups the count and
    // `continued` later finds the task.
    spec = std::move(spec).with_work(*ctx.work);
  }
  // Only the JSON value false turns waiting off. A missing member, null or the string "false" all
  // mean that the turn waits.
  const bool asked_to_wait =
      !(input.is_object() && input.contains("wait") && input["wait"] == false);
  std::string id;
  // A new task the turn waits for is registered as waited for before it starts: a task that
  // ends at once is then not posted into the chat as well as handed to the turn.
  std::optional<core::ChatWait> registered;
  // A hand-off taken up keeps its id and the spec built above is dropped: no task is created and
  // the bound is not consulted.
  if (taken) {
    id = taken->id;
  } else {
    auto made = submit_for_chat(*core_, chat_, *to, std::move(spec), [&](const std::string& made) {
      if (asked_to_wait) registered.emplace(core::chat_wait(core_, made, chat_));
    });
    if (!made) return std::unexpected(AdapterError::bad_input(action, made.error().message()));
    id = std::move(*made);
  }

  // A hand-off taken up is waited for only if its objective is the very text asked for now. If the
  // earlier task was "write the report" and the model now asks for "check the logs", waiting would
  // pass the report off as the answer, so the call returns at once and explains through
  // `taken_up`.
  const bool waits = asked_to_wait && (!taken || taken->objective == objective);
  Value out;
  if (waits) {
    // A new task is already registered, so only its record is waited for. A task taken up has no
    // registration from this call, and `wait_in` is given the chat instead.
    Result<std::optional<record::TaskRecord>> done = registered
                                                         ? core_->waits().wait_record(id, cancel)
                                                         : core::wait_in(core_, id, chat_, cancel);
    // Called only with a record in hand. After an error or a cancelled wait the turn has received
    // nothing, and the registration must not be told otherwise.
    if (registered && done && *done) registered->took(**done);
    if (!done) return std::unexpected(chat_failed(done.error()));
    // An empty record without an error means that the cancel token ended the wait. Nothing here
    // stops the task itself.
    if (!*done) return std::unexpected(AdapterError::Tool{"the wait was cancelled"});
    out = result_json(**done);
  } else {
    // Read after the start, so the state may already be past "queued"; that word is used only when
    // the table has no such task.
    const std::optional<record::TaskRecord> now = core_->tasks().task(id);
    out = Value::object();
    out["task"] = id;
    out["agent"] = *to;
    out["state"] = now ? std::string(record::as_str(now->state)) : std::string("queued");
    out["result"] = "posted in this chat when it ends";
  }
  // Added to both kinds of answer, so the model learns that its call started no new task and which
  // objective the running one has.
  if (taken)
    out["taken_up"] = fmt::format(
        "this is the hand-off made before the interruption, still under way: {}. Hand off again "
        "only for different work",
        taken->objective);
  return vok_tools::ActionOutput(std::move(out));
}

// Waits for the tasks one after another, in the order named, and returns the results in that
// order. As they run in parallel, the order does not lengthen the whole wait. An id named twice
// appears twice. The first error or cancellation ends the call without the results gathered so
// far.
vok_tools::Result<vok_tools::ActionOutput> ChatTools::wait(
    const Value& input, const vok_os::sync::CancelToken& cancel) {
  constexpr std::string_view action = "agents.wait";
  const std::vector<std::string> ids = chat_strings(input, "tasks");
  if (ids.empty())
    return std::unexpected(AdapterError::bad_input(action, "name the tasks to wait for"));
  Value tasks = Value::array();
  for (const std::string& id : ids) {
    auto done = core::wait_in(core_, id, chat_, cancel);
    if (!done) return std::unexpected(chat_failed(done.error()));
    if (!*done) return std::unexpected(AdapterError::Tool{"the wait was cancelled"});
    tasks.push_back(result_json(**done));
  }
  Value out = Value::object();
  out["tasks"] = std::move(tasks);
  return vok_tools::ActionOutput(std::move(out));
}

vok_tools::Result<vok_tools::ActionOutput> ChatTools::create(
    const Value& input, const vok_os::sync::CancelToken& cancel) {
  constexpr std::string_view action = "agents.create";
  // "Code Reviewer" becomes "code-reviewer". Everything below uses this form, so the check for an
  // existing agent and the new record agree on the name.
  const std::string name = normalized_name(input_text(input, "name"));
  // An early answer that points the model to `agents.delegate`. It is made without the creation
  // lock; the check that settles the matter is the one `create_agent` makes while holding it.
  if (auto live = core_->agents().agent(name);
      live && live->state != record::AgentState::Terminated)
    return std::unexpected(AdapterError::bad_input(
        action, fmt::format("`{}` exists; hand it the task with {}", name, "agents.delegate")));

  // Stays empty for a missing or empty list, and the agent then keeps the default tools.
  std::vector<std::string> patterns;
  if (input.is_object())
    if (auto it = input.find("capabilities"); it != input.end() && it->is_array()) {
      const std::vector<std::string> listed =
          capabilities_ ? capabilities_() : std::vector<std::string>{};
      for (const Value& item : *it) {
        if (!item.is_string()) continue;
        const std::string wanted = chat_capability(item.get_ref<const std::string&>());
        // "Web.*" is looked up as "web" and stored as "web.*". An unknown name refuses the whole
        // request, so the agent is not created with fewer tools than asked for. Without a
        // capability reader the list is empty and every name is refused.
        if (std::ranges::find(listed, wanted) == listed.end())
          return std::unexpected(AdapterError::bad_input(
              action,
              fmt::format("no capability `{}`; one of: {}", wanted, fmt::join(listed, ", "))));
        patterns.push_back(wanted + ".*");
      }
    }

  std::vector<std::string> contacts;
  if (input.is_object())
    if (auto it = input.find("contacts"); it != input.end()) {
      // Stricter than the skills and capabilities, where items that are not strings are skipped:
      // here one such item, or a value that is no list, refuses the request.
      if (!it->is_array() ||
          !std::ranges::all_of(*it, [](const Value& v) { return v.is_string(); }))
        return std::unexpected(
            AdapterError::bad_input(action, "contacts must be a list of agent names"));
      for (const Value& v : *it) {
        const std::string& contact = v.get_ref<const std::string&>();
        // Only the form of the name is checked, not whether such an agent exists, since a contact
        // may be created later. The name is not normalized here, so it has to be written in its
        // valid form.
        if (!valid_name(contact))
          return std::unexpected(
              AdapterError::bad_input(action, "contacts must be valid agent names"));
        contacts.push_back(contact);
      }
    }

  // A new agent starts from the default tool list; its changes ask all the same.
  spec::AgentSpec made = spec::AgentSpec(name)
                             .with_role(input_text(input, "role"))
                             .with_instructions(input_text(input, "instructions"))
                             .with_skills(chat_strings(input, "skills"))
                             .with_delegates_to(std::move(contacts));
  // Set only when something was chosen; an empty list of patterns would otherwise replace the
  // default tools.
  if (!patterns.empty()) made = std::move(made).with_tools(std::move(patterns));

  // The model and the effort are read from the same input object; `create_agent` turns them into
  // one setting.
  auto selection = core::ExecutionSelection::parse(input);
  if (!selection) return std::unexpected(chat_failed(selection.error()));
  auto record = create_agent(*core_, std::move(made), *selection, cancel);
  if (!record) return std::unexpected(chat_failed(record.error()));
  // Reported from the stored record, not from the request, so the model sees the tools the agent
  // really has, defaults included.
  Value tools = Value::array();
  for (const std::string& t : record->spec.tools) tools.push_back(t);
  Value out = Value::object();
  out["agent"] = record->name;
  out["role"] = record->spec.role;
  out["tools"] = std::move(tools);
  return vok_tools::ActionOutput(std::move(out));
}

// Tells a turn what earlier turns, named by their `work`, have handed off. Finished tasks are
// listed too, as their results may not be known to the new turn; tasks without a `work` are
// skipped, and an empty `works` gives no lines.
std::vector<std::string> ChatTools::continued(std::span<const std::string> works) {
  std::vector<std::string> lines;
  for (const record::TaskRecord& t : core_->tasks().all()) {
    if (!t.work || std::ranges::find(works, *t.work) == works.end()) continue;
    lines.push_back(fmt::format("handed off to {} (task {}): {} ({})", t.owner, t.id,
                                clip(t.objective, 100), chat_status(t)));
  }
  return lines;
}

ChatToolSet chat_tools(core::Handle core, std::string chat, std::optional<std::string> zone,
                       Capabilities capabilities) {
  // `capabilities` may be an empty function: the tool then offers no names, and `create` refuses
  // any capability it is asked for.
  return ChatToolSet{.tool = std::make_shared<ChatTools>(std::move(core), std::move(chat),
                                                         std::move(zone), std::move(capabilities)),
                     .distiller = distiller()};
}

}  // namespace vok_orchestrate::tools
