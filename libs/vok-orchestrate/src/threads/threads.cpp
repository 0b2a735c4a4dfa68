// An agent's threads and the links from a chat to the work it handed off; see threads.hpp.
#include "vok_orchestrate/threads/threads.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_orchestrate/threads/thread_records.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::threads {

namespace json = vok_core::json;
using record::AgentRecord;
using record::TaskRecord;
using record::TaskState;
using vok_runtime::session::SessionRecord;

namespace {

constexpr std::size_t kTitleChars = 60;
// Limits for result_mail: the objective goes into the one-line text, the task's result or error
// into the context.
constexpr std::size_t kMailObjectiveChars = 160;
constexpr std::size_t kMailContextChars = 8000;

// A thread reference in its normal form: none stands for the default conversation.
std::optional<std::string> threads_normal(const std::optional<std::string>& thread,
                                          const std::optional<std::string>& session) {
  // With session "c1", a thread "c1" becomes none while "c2" stays as it is. Without a session
  // nothing is folded.
  if (thread && session && *thread == *session) return std::nullopt;
  return thread;
}

// A conversation that is the agent's own: not tracked work, not made for an execution.
bool threads_plain(const SessionRecord& chat, std::string_view scope) {
  return chat.project.str() == scope && !chat.work_item && !chat.execution_managed &&
         !chat.execution_scope;
}

// A task the agent runs now in one of its conversations.
bool threads_running(const TaskRecord& task, const AgentRecord& agent, std::string_view project) {
  // A task with a conversation, run or submission of its own is not a turn in one of the agent's
  // threads, so it must not mark a thread as running.
  return task.project == project && task.owner == agent.name && record::is_unfinished(task.state) &&
         !task.conversation && !task.run && !task.submission;
}

// The first line of a request, trimmed, at most 60 characters and "…".
std::string threads_title(std::string_view request) {
  // Without a newline, find gives npos and substr takes the whole request. Callers pass trimmed
  // text; a leading newline would otherwise make the first line, and so the title, empty.
  std::string_view line = request.substr(0, request.find('\n'));
  // A request with CRLF line ends leaves the '\r' on the line: "Fix login\r\nDetails" becomes "Fix
  // login".
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = vok_core::text::trim_white_space(line);
  // Counted in Unicode scalars, so a multi-byte character is not cut in half. A line of exactly 60
  // is returned whole; one of 61 is cut to 60, loses trailing blanks and gets the ellipsis.
  if (vok_core::text::scalar_count(line) <= kTitleChars) return std::string(line);
  return std::string(
             vok_core::text::trim_end_white_space(vok_core::text::first_chars(line, kTitleChars))) +
         "…";
}

// Sessions are filed under the agent's scope, which is itself a project id, so the scope is what
// has to be passed here and not the project the agent works for.
Result<std::vector<SessionRecord>> threads_conversations(const vok_runtime::engine::Engine& engine,
                                                         std::string_view scope) {
  auto listed = vok_runtime::session::list(engine, vok_core::ProjectId(std::string(scope)));
  if (!listed) return std::unexpected(OrchError(std::move(listed).error()));
  return std::move(*listed);
}

}  // namespace

VOK_JSON_CODEC_FROM(AgentThread, records::kAgentThread)

Result<json::Value> to_json(const std::vector<AgentThread>& threads) {
  return VOK_TRY(json::to_value(threads));
}

// Compares two references after folding the default conversation to none. With session "c1", none
// and "c1" are the same thread; without a session, none matches none alone.
bool same_thread(const std::optional<std::string>& a, const std::optional<std::string>& b,
                 const std::optional<std::string>& session) {
  return threads_normal(a, session) == threads_normal(b, session);
}

// Builds the agent's thread list in three steps: its running tasks, the titles taken from first
// requests, then one entry for each conversation that passes the filters. The entries keep the
// order in which the sessions were listed.
Result<std::vector<AgentThread>> agent_threads(const vok_runtime::engine::Engine& engine,
                                               std::string_view project, std::string_view agent) {
  const vok_store::Store& store = *engine.store();
  const auto stored =
      VOK_TRY(store.records().get(record::kAgentKind, AgentRecord::record_id(project, agent)));
  if (!stored) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
  const AgentRecord owner = VOK_TRY(json::from_value<AgentRecord>(*stored));
  // A record found under the combined id but carrying another project is reported just like a
  // missing agent.
  if (owner.project != project)
    return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));

  std::vector<TaskRecord> running;
  for (const std::string& id : owner.running) {
    const auto value = VOK_TRY(store.records().get(record::kTaskKind, id));
    // The agent's running list can name a task that has no record; that id is skipped and the
    // listing goes on.
    if (!value) continue;
    TaskRecord task = VOK_TRY(json::from_value<TaskRecord>(*value));
    // Being in the running list is not enough: the task must also be unfinished, owned by this
    // agent and a turn in one of its own threads.
    if (threads_running(task, owner, project)) running.push_back(std::move(task));
  }
  const std::map<std::string, std::string> titles =
      first_objectives(owner, VOK_TRY(person_tasks(engine, project)));

  std::vector<AgentThread> out;
  for (const SessionRecord& chat : VOK_TRY(threads_conversations(engine, owner.scope))) {
    const std::string id = chat.id.str();
    // An agent without a session has no default conversation, so this is false for each of its
    // chats.
    const bool is_default = owner.session && *owner.session == id;
    if (!threads_plain(chat, owner.scope) || chat.background) continue;
    // The default conversation is listed even before its first turn. Another conversation without
    // turns is left out.
    if (chat.turn_count == 0 && !is_default) continue;
    AgentThread thread{.id = id,
                       .title = chat.title,
                       .updated_at = chat.updated_at,
                       .turns = chat.turn_count,
                       .is_default = is_default};
    // The first objective handed to the thread wins over the session's own title, which stays when
    // no task names this conversation.
    if (auto named = titles.find(id); named != titles.end()) thread.title = named->second;
    // A task without a thread runs in the default conversation; an agent without one has
    // no conversation such a task matches.
    const auto in_it = std::ranges::find_if(running, [&](const TaskRecord& t) {
      return same_thread(t.thread, std::optional<std::string>(id), owner.session);
    });
    if (in_it != running.end()) {
      thread.running = in_it->id;
      // True while the running task has put a question that has no answer yet. Without a running
      // task the thread keeps its default values for both fields.
      thread.asking = in_it->question && !in_it->question->answer;
    }
    out.push_back(std::move(thread));
  }
  return out;
}

// Loads the project's tasks and lets record::person_tasks choose among them; agent_threads feeds
// the result to first_objectives for the titles.
Result<std::vector<TaskRecord>> person_tasks(const vok_runtime::engine::Engine& engine,
                                             std::string_view project) {
  record::Loaded<TaskRecord> loaded = VOK_TRY(record::load_tasks(*engine.store(), project));
  return record::person_tasks(std::move(loaded.records), project);
}

// Maps a conversation id to the title made from the first usable objective in it. "First" means
// first in the order of `tasks`, so the caller's order decides the titles.
std::map<std::string, std::string> first_objectives(const AgentRecord& agent,
                                                    const std::vector<TaskRecord>& tasks) {
  std::map<std::string, std::string> titles;
  for (const TaskRecord& task : tasks) {
    if (task.owner != agent.name) continue;
    // A task without a thread belongs to the agent's default conversation. If the agent has none
    // either, there is no conversation to name and the task is skipped.
    const std::optional<std::string> key = task.thread ? task.thread : agent.session;
    if (!key) continue;
    const std::string_view request = vok_core::text::trim_white_space(task.objective);
    // A blank objective is passed over, so a later task in the same conversation can still give
    // the title.
    if (request.empty()) continue;
    // try_emplace keeps an existing entry: "Fix build" followed by "Add tests" on one thread
    // leaves "Fix build".
    titles.try_emplace(*key, threads_title(request));
  }
  return titles;
}

namespace {

// The title of the agent's latest conversation with turns: the one `title_of` gives its id,
// else its own.
Result<std::optional<std::string>> threads_latest_title(
    const vok_runtime::engine::Engine& engine, const AgentRecord& agent,
    const std::function<std::optional<std::string>(const std::string&)>& title_of) {
  const std::vector<SessionRecord> chats = VOK_TRY(threads_conversations(engine, agent.scope));
  // Takes the first match, so "latest" rests on the order in which the sessions are listed.
  // Sorting the list differently would change the title.
  const auto latest = std::ranges::find_if(chats, [&](const SessionRecord& chat) {
    return threads_plain(chat, agent.scope) && chat.turn_count != 0;
  });
  // No conversation with turns is an ordinary state and gives none; an error here means that
  // reading the sessions failed.
  if (latest == chats.end()) return std::optional<std::string>();
  if (auto named = title_of(latest->id.str())) return named;
  return std::optional<std::string>(latest->title);
}

}  // namespace

// Takes the title from tasks the caller has already loaded. When none of them names the
// conversation, threads_latest_title falls back to the session's title.
Result<std::optional<std::string>> latest_thread_title(const vok_runtime::engine::Engine& engine,
                                                       const AgentRecord& agent,
                                                       const std::vector<TaskRecord>& tasks) {
  return threads_latest_title(
      engine, agent, [&](const std::string& chat) -> std::optional<std::string> {
        // Built inside the callback, so the map is made just when a conversation with turns was
        // found.
        const std::map<std::string, std::string> titles = first_objectives(agent, tasks);
        if (auto named = titles.find(chat); named != titles.end()) return named->second;
        return std::nullopt;
      });
}

// Asks `first_request` for the one conversation that matters, so the caller need not load a task
// list. A missing or blank request falls back to the session's title.
Result<std::optional<std::string>> latest_thread_title(const vok_runtime::engine::Engine& engine,
                                                       const AgentRecord& agent,
                                                       const FirstRequest& first_request) {
  return threads_latest_title(
      engine, agent, [&](const std::string& chat) -> std::optional<std::string> {
        const std::optional<std::string> request = first_request(chat);
        if (!request) return std::nullopt;
        const std::string_view trimmed = vok_core::text::trim_white_space(*request);
        if (trimmed.empty()) return std::nullopt;
        return threads_title(trimmed);
      });
}

// Gives the scope of a conversation that belongs to an agent of `project`, and none for a
// conversation that is unknown or not the agent's own. Errors are kept for failed reads, so
// callers can tell the two apart.
Result<std::optional<std::string>> agent_chat_scope(const vok_runtime::engine::Engine& engine,
                                                    std::string_view project,
                                                    std::string_view conversation) {
  const vok_store::Store& store = *engine.store();
  const auto stored = VOK_TRY(store.sessions().get(conversation));
  if (!stored) return std::optional<std::string>();
  const SessionRecord chat = VOK_TRY(json::from_value<SessionRecord>(*stored));
  const std::string scope = chat.project.str();
  bool owned = false;
  for (const json::Value& value : VOK_TRY(store.records().list(record::kAgentKind, project))) {
    auto agent = json::from_value<AgentRecord>(value);
    if (!agent) continue;  // another agent's damaged record says nothing about this one
    // The first agent that has this scope and is not terminated settles the answer, even if the
    // chat then turns out not to be a plain one. A terminated agent does not make its old
    // conversations count.
    if (agent->project == project && agent->scope == scope &&
        agent->state != record::AgentState::Terminated) {
      owned = threads_plain(chat, scope);
      break;
    }
  }
  if (!owned) return std::optional<std::string>();
  const auto place = VOK_TRY(store.projects().get(scope));
  // The scope must also be a stored project whose parent is `project`; a matching agent record
  // alone does not prove that.
  if (!place || !place->parent || place->parent->str() != project)
    return std::optional<std::string>();
  return std::optional<std::string>(scope);
}

// Same fallback as in first_objectives: the task's thread, else the agent's default conversation,
// else none.
std::optional<std::string> turn_chat(const TaskRecord& task, const AgentRecord& agent) {
  return task.thread ? task.thread : agent.session;
}

// An agent on a program has a single conversation, so operations that would need another one can
// call this first and pass the error on.
Status refuse_program(const AgentRecord& agent) {
  if (agent.on_program())
    return std::unexpected(OrchError::not_allowed(
        fmt::format("{} runs on an agent program, one conversation", agent.name)));
  return {};
}

// True for a turn in the agent's own chat, or for a task of external origin that continues
// something. result_mail asks this of the task that handed work off.
bool continues_chat(const TaskRecord& task) {
  return task.own_chat_turn() || (task.origin.is_external() && task.continues.has_value());
}

// The same request and number give the same key again, while "continue:r1:0" and "continue:r1:1"
// hash to different ones.
std::string continuation_key(std::string_view request, std::size_t n) {
  return vok_core::hash::blake3_hex(fmt::format("continue:{}:{}", request, n));
}

// Builds the mail that carries a finished hand-off back to the agent that gave it, paired with
// that agent's name. None means there is nothing to send. `from` may be null.
std::optional<std::pair<std::string, record::Mail>> result_mail(const TaskRecord* from,
                                                                const TaskRecord& task) {
  const record::origin::Agent* by = task.origin.agent();
  // `from` has to be the very task that handed this one off; a task that was not started by an
  // agent has nobody to report to.
  if (!by || !from || from->id != by->task) return std::nullopt;
  // Besides being finished, the task needs a hand-off key, and the giving task must be one that
  // continues a chat, since the mail is meant to land there.
  if (!task.handoff_key || !record::is_finished(task.state) || !continues_chat(*from))
    return std::nullopt;
  const std::string objective = clip(task.objective, kMailObjectiveChars);
  std::string text;
  std::string context;
  switch (task.state) {
    case TaskState::Done:
      text = "finished: " + objective;
      context = task.result.value_or("");
      break;
    case TaskState::Failed:
      text = "could not finish: " + objective;
      context = task.error.value_or("");
      break;
    // Unfinished states were turned away above, so what arrives here ended without being done or
    // failed. Its context stays empty.
    default:
      text = "was stopped before it finished: " + objective;
      break;
  }
  // The mail goes to the agent that asked and into the thread the work was handed off from;
  // `from->thread` being none stands for its default conversation.
  return std::pair{
      by->agent, record::Mail{.from = task.owner,
                              .text = vok_store::scrub::scrub(text),
                              .context = clip(vok_store::scrub::scrub(context), kMailContextChars),
                              .task = task.id,
                              .at_ms = record::now_ms(),
                              .thread = from->thread,
                              .result = true}};
}

}  // namespace vok_orchestrate::threads
