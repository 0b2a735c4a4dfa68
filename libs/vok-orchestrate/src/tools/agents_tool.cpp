// The agents tool of a task turn; see agents_tool.hpp.
#include "vok_orchestrate/tools/agents_tool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/core/shaping.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/group/records.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/tools/colleagues.hpp"

namespace vok_orchestrate::tools {

namespace {

using vok_core::action::ActionDescriptor;
using vok_tools::AdapterError;
using vok_tools::Value;

constexpr std::string_view kAgentsToolGone = "the orchestrator is gone";
// agents_tool_fits compares against kMaxObjectiveChars and kMaxContextChars, while this text
// spells the limits out in digits, so a change to those constants has to be carried over here by
// hand.
constexpr std::string_view kAgentsToolLimits =
    "objective: 1 to 8000 characters; context: at most 16000 characters";

// For failures inside the orchestrator. Input the model can correct is reported as bad_input
// instead, with the action's name.
AdapterError agents_tool_failed(const OrchError& e) {
  return AdapterError::Tool{e.message()};
}

vok_tools::ActionOutput agents_tool_out(Value v) {
  return vok_tools::ActionOutput(std::move(v));
}

// Lengths are counted in Unicode scalars, not bytes. The objective must not be empty; the context
// may be.
bool agents_tool_fits(std::string_view objective, std::string_view context) {
  return !objective.empty() && vok_core::text::scalar_count(objective) <= kMaxObjectiveChars &&
         vok_core::text::scalar_count(context) <= kMaxContextChars;
}

}  // namespace

// Writes the contacts as one line for the action schemas. {"zed","Tester"} and {"amy","AMY"} give
// "amy, zed (Tester)": a title that is blank or merely repeats the name is dropped.
std::string contact_list(const std::vector<core::Contact>& contacts) {
  std::vector<std::string> entries;
  entries.reserve(contacts.size());
  for (const auto& [name, title] : contacts) {
    const std::string_view t = vok_core::text::trim_white_space(title);
    if (t.empty() || vok_core::text::equals_ignore_ascii_case(t, name))
      entries.push_back(name);
    else
      entries.push_back(fmt::format("{} ({})", name, t));
  }
  // Sorting the finished entries makes the text independent of the order of the contacts, so the
  // same set gives the same schema text.
  std::ranges::sort(entries);
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

// Holds the core weakly, so a tool that outlives the orchestrator does not keep it alive. Code
// that needs the core has to lock the pointer and handle a null result.
AgentTools::AgentTools(std::weak_ptr<core::Inner> core, AgentTurn turn)
    : core_(std::move(core)), turn_(std::move(turn)) {}

// Takes the locked core from the caller, so the lock outlasts the helper's construction. A turn
// without scheduling counts as attended.
Scheduling AgentTools::scheduling(const std::shared_ptr<core::Inner>& core) const {
  return Scheduling{.core = core,
                    .chat = core->tasks().chat_of_turn(turn_.task),
                    .chat_zone = std::nullopt,
                    .agent = turn_.agent,
                    .unattended = turn_.scheduling && turn_.scheduling->unattended};
}

std::string AgentTools::name() {
  return "agents";
}

// Copies the kept list; action_list hands out the shared one.
std::vector<ActionDescriptor> AgentTools::actions() {
  return *action_list();
}

vok_tools::ActionList AgentTools::action_list() {
  // Everything but the scheduling actions' descriptions is fixed for the turn: those are the
  // key of the kept list.
  std::optional<Scheduling::Summaries> texts;
  // "-" stands for a list without scheduling actions, either because the turn has none or because
  // the core is gone.
  std::string key = "-";
  if (turn_.scheduling)
    if (const std::shared_ptr<core::Inner> core = core_.lock()) {
      const Scheduling s = scheduling(core);
      texts = s.summaries(turn_.scheduling->schedule, turn_.scheduling->unschedule,
                          core->schedule_table().calendar());
      // The '+' keeps this key apart from "-", and the separator keeps the texts apart: "ab" with
      // "" and "a" with "b" would otherwise join to the same key.
      key = fmt::format("+{}\x1f{}", texts->schedule.value_or(""), texts->unschedule.value_or(""));
    }
  // The key is complete before `texts` is moved into the callback's call, so the order of these
  // two steps matters.
  return cache_.get(key, [&] { return descriptors(std::move(texts)); });
}

// Puts the list together from what the turn may do: create, start, delegation, message,
// scheduling. Apart from `texts` it reads the turn's own data, which is why action_list can keep
// the result under a key made from the texts.
std::vector<ActionDescriptor> AgentTools::descriptors(
    std::optional<Scheduling::Summaries> texts) const {
  std::vector<ActionDescriptor> list;
  // An agent that may create colleagues needs start and message even with no contacts yet, because
  // it can address the ones it makes during the turn.
  const bool reach = turn_.may_create || !turn_.contacts.empty();
  const std::string listing = "the agent's name: " + contact_list(turn_.contacts);
  if (turn_.may_create) {
    Value p = Value::object();
    p["name"] = string_schema(std::nullopt, "short lowercase name");
    p["role"] = string_schema();
    p["model"] =
        string_schema(std::nullopt, "provider:model (account allowed); omitted inherits this turn");
    p["reasoning"] =
        string_schema(std::nullopt, "supported effort; omitted inherits unless model changes");
    p["instructions"] =
        string_schema(std::nullopt, "role instructions only; no conversation transcript");
    list.push_back(observe_action(
        "agents.create",
        "create a persistent colleague with inherited permissions; use agents.start for its "
        "first brief",
        object_schema(Value::array({"name", "role"}), std::move(p))));
  }
  if (reach) {
    Value p = Value::object();
    p["to"] = string_schema(std::nullopt, listing + "; also agents you created");
    // The wording tells the model whether results return to this chat. It has to agree with
    // ends_with_short_reply below and with the "comes_back" value that run reports.
    p["objective"] = string_schema(
        kMaxObjectiveChars,
        turn_.comes_back
            ? "self-contained brief; returns immediately; when every colleague you started has "
              "finished, their results come back to this chat and you continue"
            : "self-contained brief; returns immediately, no waiting or automatic reply");
    p["context"] = string_schema(
        kMaxContextChars, "necessary information only; the recipient does not see your transcript");
    ActionDescriptor d =
        observe_action("agents.start", "start an independent conversation with a colleague",
                       object_schema(Value::array({"to", "objective"}), std::move(p)));
    // Set when the results come back later: the turn is then expected to close with a brief reply
    // and not to wait for the colleague.
    d.ends_with_short_reply = turn_.comes_back;
    list.push_back(std::move(d));
  }
  {
    std::vector<std::string> names;
    // The names alone go into the delegation schemas; the role of each delegate is not used here.
    for (const auto& [name, role] : turn_.delegates) names.push_back(name);
    for (ActionDescriptor& d : delegation_actions(names)) list.push_back(std::move(d));
  }
  if (reach) {
    Value p = Value::object();
    p["to"] = string_schema(std::nullopt,
                            turn_.may_create ? listing + "; also agents you created" : listing);
    p["text"] = string_schema();
    list.push_back(observe_action("agents.message",
                                  "send a short note to another agent; to give it work, use "
                                  "agents.start",
                                  object_schema(Value::array({"to", "text"}), std::move(p))));
  }
  if (texts)
    if (const std::shared_ptr<core::Inner> core = core_.lock()) {
      const Scheduling s = scheduling(core);
      for (ActionDescriptor& d : s.actions(std::move(*texts))) list.push_back(std::move(d));
    }
  return list;
}

// Runs one action by name; each branch returns by itself, and a name that matches none ends at
// UnknownAction. Bad input is reported before anything is created or sent, so the model can
// correct the call and repeat it.
vok_tools::Result<vok_tools::ActionOutput> AgentTools::run(
    std::string_view action, Value input, const vok_tools::RunCtx&,
    const vok_os::sync::CancelToken& cancel) {
  // The strong pointer lives until run returns, which keeps the core alive through the long waits
  // below.
  const std::shared_ptr<core::Inner> core = core_.lock();
  if (!core) return std::unexpected(AdapterError::Tool{std::string(kAgentsToolGone)});
  const std::string& me = turn_.agent;
  const std::string& task = turn_.task;

  if (action == "agents.create") {
    const std::string name = normalized_name(input_text(input, "name"));
    const std::string role = input_text(input, "role");
    const std::string instructions = input_text(input, "instructions");
    // The name is measured in bytes, role and instructions in characters. The role is required,
    // while empty instructions pass.
    if (name.size() > kMaxNewNameBytes || role.empty() ||
        vok_core::text::scalar_count(role) > group::kMaxRoleChars ||
        vok_core::text::scalar_count(instructions) > kMaxInstructionChars)
      return std::unexpected(AdapterError::bad_input(
          action,
          "name: at most 64 bytes; role: 1 to 500 characters; instructions: at most 16000 "
          "characters"));
    // Reads the model and reasoning choice from the same input. An unusable choice is refused
    // here, before a colleague exists.
    auto selection = core::ExecutionSelection::parse(input);
    if (!selection)
      return std::unexpected(AdapterError::bad_input(action, selection.error().message()));
    // From here on a failure is the orchestrator's own, so it is reported as a tool error and not
    // as bad input.
    auto made = create_colleague(*core, me, task, name, role, instructions, *selection, cancel);
    if (!made) return std::unexpected(agents_tool_failed(made.error()));
    Value out = Value::object();
    out["agent"] = made->name;
    out["role"] = made->spec.role;
    out["state"] = std::string(record::as_str(made->state));
    return agents_tool_out(std::move(out));
  }

  if (action == "agents.start") {
    // Resolves the given name first; the calls and the reply below use the resolved `*to`, not the
    // text the model wrote.
    auto to = core->agents().agent_named(me, task, input_text(input, "to"));
    if (!to) return std::unexpected(AdapterError::bad_input(action, to.error().message()));
    const std::string objective = input_text(input, "objective");
    const std::string context = input_text(input, "context");
    if (!agents_tool_fits(objective, context))
      return std::unexpected(AdapterError::bad_input(action, kAgentsToolLimits));
    // Returns the new task's id without waiting for the work, so `cancel` concerns the start
    // alone.
    auto id = start_conversation(*core, me, task, *to,
                                 spec::TaskSpec(objective).with_context(context), cancel);
    if (!id) return std::unexpected(agents_tool_failed(id.error()));
    Value out = Value::object();
    out["task"] = *id;
    out["agent"] = *to;
    out["independent"] = true;
    // Repeats in the result what the schema said, so the model knows whether to expect an answer
    // in this chat.
    out["comes_back"] = turn_.comes_back;
    return agents_tool_out(std::move(out));
  }

  if (action == "agents.delegate") {
    // The choice is limited to the turn's delegates. Unlike start and message, this does not go
    // through agent_named.
    std::vector<std::string> names;
    names.reserve(turn_.delegates.size());
    for (const auto& [name, role] : turn_.delegates) names.push_back(name);
    auto to = core->runs().delegate_named(me, names, input_text(input, "to"));
    if (!to) return std::unexpected(AdapterError::bad_input(action, to.error().message()));
    std::vector<std::string> artifacts;
    // Read leniently: a value that is not a list counts as no artifacts, and items that are not
    // strings are skipped.
    if (auto it = input.find("artifacts"); input.is_object() && it != input.end() && it->is_array())
      for (const Value& item : *it) {
        if (!item.is_string()) continue;
        // Removes the prefix as often as it occurs, so "art:7f" and "art:art:7f" both become "7f".
        // The view points into `input` and is copied by emplace_back.
        std::string_view ref = item.get_ref<const std::string&>();
        while (ref.starts_with("art:")) ref.remove_prefix(4);
        artifacts.emplace_back(ref);
      }
    const std::string objective = input_text(input, "objective");
    const std::string context = input_text(input, "context");
    if (objective.empty())
      return std::unexpected(AdapterError::bad_input(action, "an objective is required"));
    // Waiting is the default, and nothing but the JSON value false turns it off: the string
    // "false" still waits.
    const bool wait = !(input.is_object() && input.contains("wait") && input["wait"] == false);
    auto child = delegate_within(
        *core, me, task, *to,
        spec::TaskSpec(objective).with_context(context).with_artifacts(std::move(artifacts)));
    if (!child) return std::unexpected(agents_tool_failed(child.error()));
    // The reply carries a fixed "queued" state because the child's record is not read back. The
    // model can pass the returned id to agents.wait later.
    if (!wait) {
      Value out = Value::object();
      out["task"] = *child;
      out["agent"] = *to;
      out["state"] = "queued";
      return agents_tool_out(std::move(out));
    }
    // The child becomes a list of one, so this shares its waiting with agents.wait. No value in
    // the result means that the wait was cancelled.
    auto done = core->waits().wait_children(task, {*child}, cancel);
    if (!done) return std::unexpected(agents_tool_failed(done.error()));
    // Testing for an empty list as well is what makes front() below valid.
    if (!*done || (*done)->empty())
      return std::unexpected(AdapterError::Tool{"the wait was cancelled"});
    return agents_tool_out(result_json((*done)->front()));
  }

  if (action == "agents.wait") {
    std::vector<std::string> ids;
    // Keeps just the ids of tasks delegated from this very task; others are dropped without a
    // message. With ["t1", 5, "x"] and t1 the one child, the wait is for t1.
    if (auto it = input.find("tasks"); input.is_object() && it != input.end() && it->is_array())
      for (const Value& item : *it)
        if (item.is_string() && core->tasks().is_child(task, item.get_ref<const std::string&>()))
          ids.push_back(item.get<std::string>());
    // An empty list here covers a missing "tasks" key, a wrong type and ids that are not children,
    // hence one message for them.
    if (ids.empty())
      return std::unexpected(
          AdapterError::bad_input(action, "name tasks you delegated from this task"));
    auto done = core->waits().wait_children(task, ids, cancel);
    if (!done) return std::unexpected(agents_tool_failed(done.error()));
    // Cancelled. An empty list would need no check here, as it would simply give an empty array.
    if (!*done) return std::unexpected(AdapterError::Tool{"the wait was cancelled"});
    Value tasks = Value::array();
    for (const record::TaskRecord& t : **done) tasks.push_back(result_json(t));
    Value out = Value::object();
    out["tasks"] = std::move(tasks);
    return agents_tool_out(std::move(out));
  }

  if (action == "agents.message") {
    auto to = core->agents().agent_named(me, task, input_text(input, "to"));
    if (!to) return std::unexpected(AdapterError::bad_input(action, to.error().message()));
    // Refused when both hold: the two agents are tied by a group alone, and the recipient acts
    // without asking. The message points to agents.start as the way to give it work.
    if (core->live().group_only(me, *to) && core->agents().acts_alone(*to))
      return std::unexpected(AdapterError::bad_input(
          action,
          fmt::format("`{}` acts without asking; use agents.start to ask it for work", *to)));
    auto delivered = core->chats().send_with_context(
        core::Letter{.from = me, .to = *to, .text = input_text(input, "text"), .task = task});
    if (!delivered) return std::unexpected(agents_tool_failed(delivered.error()));
    Value out = Value::object();
    out["to"] = *to;
    // The flag tells whether the note reached a task that is running now or waits for the
    // recipient's next one.
    out["delivered"] = *delivered ? "into its running task" : "kept for its next task";
    return agents_tool_out(std::move(out));
  }

  // Each scheduling action needs its own flag on the turn. Without it the call falls through to
  // UnknownAction, the same answer as for a name that does not exist.
  if (turn_.scheduling && ((action == "agents.schedule" && turn_.scheduling->schedule) ||
                           (action == "agents.unschedule" && turn_.scheduling->unschedule)))
    return scheduling(core).run(action, input);
  return std::unexpected(AdapterError::UnknownAction{std::string(action)});
}

}  // namespace vok_orchestrate::tools
