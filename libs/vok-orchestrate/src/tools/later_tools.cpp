// The work later tool and the orchestrator's side of it; see later_tools.hpp.
#include "vok_orchestrate/tools/later_tools.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::tools {

namespace {

namespace json = vok_core::json;
using record::AgentRecord;
using record::TaskRecord;
using vok_tools::AdapterError;
using vok_tools::Value;

// Lets a chat turn hand its own work to a background run of the same agent, whose answer comes
// back to that chat later. LaterTools publishes the single action, checks the brief and calls
// work_later, which checks the turn under the creation lock, opens a fresh conversation, and
// creates and starts the run there. A key derived from the turn's task id ties the two together,
// so a repeated call finds the first run and starts no second one. The tool holds the core weakly
// and pins it just for the length of a call.
constexpr std::string_view kLaterAction = "work.later";

OrchError later_refused(std::string text) {
  return OrchError::not_allowed(std::move(text));
}

}  // namespace

// Hashes a JSON array rather than the two texts joined, so where one ends and the other begins
// stays unambiguous. For task `t1` the hashed text is ["t1","work.later"], and the same task gives
// the same key each time.
std::string later_key(std::string_view task) {
  json::Value array = json::Value::array();
  array.push_back(std::string(task));
  array.push_back(std::string(kLaterAction));
  return vok_core::hash::blake3_hex(json::dump(array));
}

// Returns true when a run for this turn exists already and false when this call started one. The
// lock is held until the return, so two calls for one turn cannot both find the key free.
Result<bool> work_later(core::Inner& core, std::string_view agent, std::string_view task,
                        std::string brief) {
  auto held = core.owners().creation_lock().lock(vok_os::sync::CancelToken::never());
  if (!held) return std::unexpected(later_refused("the request was cancelled"));
  const std::string key = later_key(task);

  AgentRecord owner;
  std::string chat;
  record::Origin origin;
  {
    const core::LiveTable& live = core.live();
    bool keyed = false;
    std::size_t on_their_way = 0;
    // One pass answers both questions. The count takes in the agent's unfinished tasks with
    // `reply` set, not just those made here.
    live.each_task([&](const TaskRecord& t) {
      if (t.handoff_key == key) keyed = true;
      if (t.owner == agent && t.reply && record::is_unfinished(t.state)) ++on_their_way;
    });
    // Tested before the turn's state and the limit, so a repeat still gets its plain "already"
    // after the turn has ended.
    if (keyed) return true;
    const std::optional<TaskRecord> turn = core.tasks().task(task);
    if (!turn) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
    if (turn->owner != agent || !record::is_unfinished(turn->state) || live.stopped(task))
      return std::unexpected(later_refused("this turn is no longer active"));
    if (!turn->is_chat_turn())
      return std::unexpected(later_refused("only a chat turn can answer later"));
    if (on_their_way >= kMaxLaterAnswers)
      return std::unexpected(later_refused(
          fmt::format("{} answers are already on their way; wait for one", kMaxLaterAnswers)));
    const std::optional<AgentRecord> a = core.agents().agent(agent);
    if (!a) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
    owner = *a;
    // The turn's own thread wins; the agent's session is the fallback for a task without one.
    const std::optional<std::string> in = turn->thread ? turn->thread : owner.session;
    if (!in) return std::unexpected(later_refused("this turn has no chat"));
    chat = *in;
    origin = turn->origin;
  }
  // Refused before a conversation is made, so nothing is left behind.
  if (owner.on_program())
    return std::unexpected(
        later_refused(fmt::format("{} runs on an agent program, one conversation", owner.name)));

  // A fresh conversation of the agent's project, in the chat's execution mode.
  namespace session = vok_runtime::session;
  const auto& engine = *core.engine();
  auto fresh = session::start(engine, vok_core::ProjectId(owner.scope));
  if (!fresh) return std::unexpected(OrchError(std::move(fresh.error())));
  auto opened = session::open(engine, chat);
  if (!opened) return std::unexpected(OrchError(std::move(opened.error())));
  // Without a chat of exactly this id, the fresh conversation keeps the mode it started with.
  if (*opened && (*opened)->record.id.str() == chat)
    if (auto set = fresh->set_execution_mode(engine, fresh->record.execution_mode_revision,
                                             (*opened)->record.execution_mode);
        !set)
      return std::unexpected(OrchError(std::move(set.error())));

  // The work runs in the fresh thread while its report goes to the chat, so the two ids must not
  // be swapped.
  spec::TaskSpec spec = spec::TaskSpec(std::move(brief))
                            .with_work(task)
                            .with_report_to(chat)
                            .with_thread(fresh->record.id.str());
  spec.reply = true;
  spec.later = true;
  const std::string made =
      VOK_TRY(core.runs().create_run(agent, std::move(spec), std::move(origin), std::nullopt, key));
  // The turn can be stopped while the conversation is being set up. Looking again between creating
  // and starting cancels the run before it begins.
  if (core.live().stopped(task)) {
    core.tasks().cancel_tree(made, core::Stop{core::stop::Cancel{}});
    return std::unexpected(later_refused("this turn was stopped"));
  }
  VOK_TRY(core.runs().start(made));
  return false;
}

LaterTools::LaterTools(std::weak_ptr<core::Inner> core, std::string agent, std::string task)
    : core_(std::move(core)), agent_(std::move(agent)), task_(std::move(task)) {}

std::string LaterTools::name() {
  return "work";
}

std::vector<vok_tools::ActionDescriptor> LaterTools::actions() {
  Value p = Value::object();
  p["brief"] = string_schema(kMaxBriefChars, "what to find out or do, with everything it needs");
  vok_tools::ActionDescriptor d = observe_action(
      std::string(kLaterAction),
      "Hand your own work to the background when answering needs more than a few quick steps "
      "(research, a long read, a build). Write a self-contained brief: the work does not see "
      "this chat. It runs as you, and its answer arrives in this chat by itself as your next "
      "message. Call it once, then reply to the person in one short line that you will look "
      "into it, and stop. Never use it for a question you can answer now.",
      object_schema(Value::array({"brief"}), std::move(p)));
  d.ends_with_short_reply = true;
  return {std::move(d)};
}

vok_tools::Result<vok_tools::ActionOutput> LaterTools::run(std::string_view, Value input,
                                                           const vok_tools::RunCtx&,
                                                           const vok_os::sync::CancelToken&) {
  std::string brief = input_text(input, "brief");
  // The length is counted in Unicode scalar values, not bytes.
  if (brief.empty() || vok_core::text::scalar_count(brief) > kMaxBriefChars)
    return std::unexpected(AdapterError::bad_input(kLaterAction, "brief: 1 to 8000 characters"));
  // The shared pointer keeps the core alive until this call returns.
  const std::shared_ptr<core::Inner> core = core_.lock();
  if (!core) return std::unexpected(AdapterError::Tool{"the orchestrator is gone"});
  auto already = work_later(*core, agent_, task_, std::move(brief));
  if (!already) return std::unexpected(AdapterError::Tool{already.error().message()});
  Value out = Value::object();
  // `started` is true for a repeat as well; `already` is what tells the two cases apart.
  out["started"] = true;
  out["already"] = *already;
  out["note"] =
      "Its answer will arrive in this chat as your next message. Tell the person in one short "
      "line that you will look into it, and stop.";
  return vok_tools::ActionOutput(std::move(out));
}

}  // namespace vok_orchestrate::tools
