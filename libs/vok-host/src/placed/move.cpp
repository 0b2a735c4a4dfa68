// Moving an agent to a place and back (move.hpp).
#include "move.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <type_traits>

#include "../control.hpp"
#include "../conversations.hpp"
#include "../held/held.hpp"
#include "../roles.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_interact/orchestration/control.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::placed {

namespace {

using vok_core::json::Value;
using vok_interact::held::HeldChat;
using vok_orchestrate::record::AgentRecord;
using vok_orchestrate::record::AgentState;
namespace request = vok_interact::orchestration::request;

// The model check waits this long for the place; no answer keeps the model.
constexpr auto kModelCheck = std::chrono::seconds(3);

// What `f` answers on a thread of its own when it answers within `limit`; none after it (the
// thread then ends on its own, holding the host until it does: it is one of the host's own,
// which the program's stop waits for), and none once the stop began (nothing is asked then).
template <class F>
auto within(const Context& x, std::chrono::seconds limit, F f)
    -> std::optional<std::invoke_result_t<F, const Context&>> {
  using R = std::invoke_result_t<F, const Context&>;
  // The promise is shared because either side may finish first: after a timeout this function
  // returns while the thread still has to set its answer. Dropping a future got from a promise
  // does not wait for the thread, as one from std::async would.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // The thread holds the host itself and builds its own Context, as `x` may be gone once the wait
  // has timed out. For the same reason `f` must capture by value and use the Context it is handed.
  if (!x.conversations.threads().start(
          "vok-place-ask", [host = x.conversations.shared_from_this(), promise, f = std::move(f)] {
            promise->set_value(f(Context(*host)));
          }))
    return std::nullopt;
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Turns the error of the lookup into the host's own kind, so callers here can pass it on with
// VOK_TRY.
Result<SharedOrchestrator> orchestrator_of(const Context& x, const vok_core::Project& project) {
  auto found = x.agents().siblings().project_orchestrator(project.id.str());
  if (!found) return std::unexpected(host_error(found.error()));
  return std::move(*found);
}

// A terminated agent's record is answered like a live one; only an unknown name (or a missing
// orchestrator) fails. Callers that need a live agent test the state themselves.
Result<AgentRecord> local_agent(const Context& x, const vok_core::Project& project,
                                std::string_view agent) {
  const SharedOrchestrator o = VOK_TRY(orchestrator_of(x, project));
  for (auto& record : o->team().agents())
    if (record.name == agent) return std::move(record);
  return fail(fmt::format("no agent `{}` in `{}`", agent, project.id.str()));
}

// Answers the first record of that name in any state, terminated ones included, as a copy that
// does not depend on `records`.
std::optional<AgentRecord> named(const std::vector<AgentRecord>& records, std::string_view agent) {
  for (const auto& r : records)
    if (r.name == agent) return r;
  return std::nullopt;
}

// Ends the agent here once it lives on a place. An agent already terminated is left alone, so a
// repeated move can call this again without an error.
Status settle_away(const Context& x, const vok_core::Project& project, std::string_view agent) {
  const SharedOrchestrator o = VOK_TRY(orchestrator_of(x, project));
  const AgentRecord here = VOK_TRY(local_agent(x, project, agent));
  if (here.state != AgentState::Terminated)
    VOK_TRY(control_on(*o, request::End{.agent = std::string(agent)}));
  return {};
}

// The held chat of `project` on `place` to reach an agent through, made (with the project's
// first copy) when there is none.
Result<HeldChat> chat_on(const Context& x, const vok_core::Project& project, std::string_view place,
                         const vok_os::sync::CancelToken& cancel) {
  // A chat without a runtime or a remote project is passed over, since `place_op` needs both to
  // address the project there.
  for (auto& chat : vok_interact::held::list(*x.engine, project.id.str()))
    if (chat.place == place && !chat.runtime.empty() && !chat.remote_project.empty())
      return std::move(chat);
  // Making the chat can answer with a question instead of a chat. A move has no way to put it to
  // the user, so it becomes an error that tells what to do first.
  auto made = VOK_TRY(held::held_make(x, place, "", project, false, cancel));
  if (std::holds_alternative<held::Asked>(made))
    return fail(
        fmt::format("this project is large: start a chat on {} first to send it there", place));
  return std::move(std::get<held::Made>(made).chat);
}

// The agent's spec with its model left out when the place does not offer it.
Result<Value> spec_for(const Context& x, const HeldChat& chat, const AgentRecord& record) {
  // Works on a copy, so leaving the model out changes only what the place is sent and not the
  // agent's record here.
  auto spec = record.spec;
  if (spec.model && !spec.model->empty()) {
    const std::string model = *spec.model;
    // The prefix picks the list to check against: a model "agent:x" asks for the worker offers, a
    // model "x" for the chat models.
    const std::string method = model.starts_with("agent:") ? "chat_worker_offers" : "chat_models";
    // The check is let go after its time; its answer is dropped then.
    auto asked = within(x, kModelCheck, [chat, method](const Context& c) {
      return held::on_place(c, chat, method, Value::object());
    });
    // `asked` has two layers: none when no answer came in time, then a result that may be an
    // error. The model is dropped only when both hold and the answer does not offer it; a slow or
    // failing place keeps the model.
    if (asked && *asked && !spec_offered(model, **asked)) spec.model.reset();
  }
  auto value = vok_core::json::to_value(spec);
  if (!value) return fail(value.error().message());
  return std::move(*value);
}

// Starts the agent on the place from its spec here, stores the placement, then ends the one here,
// and answers the session of the held chat. Each step can be met half done by a repeated call.
Result<std::string> send_away(const Context& x, const vok_core::Project& project,
                              std::string_view agent, std::string_view place,
                              const vok_os::sync::CancelToken& cancel) {
  const AgentRecord here = VOK_TRY(local_agent(x, project, agent));
  if (here.state == AgentState::Terminated)
    return fail(fmt::format("no agent `{}` in `{}`", agent, project.id.str()));
  const HeldChat chat = VOK_TRY(chat_on(x, project, place, cancel));
  std::vector<AgentRecord> there = VOK_TRY(place_agents(x, chat));
  // An agent of this name already live there, perhaps from a move that broke off, is taken over
  // instead of spawned twice. A terminated one counts as absent and is spawned anew.
  if (auto live = named(there, agent); !live || live->state == AgentState::Terminated) {
    Value spec = VOK_TRY(spec_for(x, chat, here));
    const Value made = VOK_TRY(place_op(x, chat, "spawn_agent", Value{{"spec", std::move(spec)}}));
    auto record = vok_core::json::from_value<AgentRecord>(made);
    if (!record) return fail(record.error().message());
    // The list is replaced by the one new record, so the lookup below serves both the spawned and
    // the taken-over agent. A record under another name then fails as not started.
    there = {std::move(*record)};
  }
  auto record = named(there, agent);
  if (!record) return fail(fmt::format("{} did not start `{}`", place, agent));
  Placed placed{.project = project.id.str(),
                .place = std::string(place),
                .session = chat.session,
                .record = std::move(*record),
                .folder = std::nullopt,
                .own_folder = false};
  // The place's answer is read as every folder question's: its folder a text, the agent's own
  // only when it says true.
  if (auto folder = place_folder(x, chat, agent, LeaveFolder{})) {
    placed.folder = std::move(folder->first);
    placed.own_folder = folder->second;
  } else {
    // The folder is not needed for the move: on failure the placement is kept with no folder and
    // `own_folder` false, and the move goes on.
    vok_os::log::warn("vok_host::placed", "could not read a moved agent's folder",
                      {{"error", folder.error().message()}, {"place", std::string(place)}});
  }
  // The placement is stored before the agent here is ended. If storing fails, the agent here still
  // runs; if ending it fails, the placement is known and a repeated move to the same place only
  // has to settle it.
  VOK_TRY(placed_keep(*x.engine->store(), placed));
  VOK_TRY(settle_away(x, project, agent));
  return chat.session;
}

// The reverse of `send_away`: start here, end there, forget the placement. A failure at any step
// leaves the placement stored, so the call can be repeated.
Status bring_back(const Context& x, const vok_core::Project& project, Placed placed) {
  const std::string agent = placed.record.name;
  const auto chat = vok_interact::held::get(*x.engine, placed.session);
  if (!chat) return fail(fmt::format("{} no longer holds `{}`", placed.place, agent));
  const auto there = VOK_TRY(place_agents(x, *chat));
  auto live = named(there, agent);
  // From here on a terminated agent on the place is treated like one not listed: nothing is left
  // to end there.
  if (live && live->state == AgentState::Terminated) live.reset();
  // The place's live record is preferred, as it carries the spec the agent has there now; the
  // stored one serves when it no longer lives there.
  auto spec = live ? live->spec : placed.record.spec;
  const SharedOrchestrator o = VOK_TRY(orchestrator_of(x, project));
  auto here = local_agent(x, project, agent);
  // A failed lookup means the agent has no record here, which is no error but a reason to start
  // one. A live agent, left by an earlier attempt that failed further on, is kept and not started
  // again.
  if (!here || here->state == AgentState::Terminated)
    VOK_TRY(control_on(*o, request::NewAgent{.spec = std::move(spec)}));
  // Ended there only after it was started here, so a failed start does not leave the project
  // without the agent.
  if (live) VOK_TRY(place_op(x, *chat, "terminate_agent", Value{{"agent", agent}}));
  return placed_delete(*x.engine->store(), project.id.str(), agent);
}

}  // namespace

// Every question about a placed agent takes this one way: an operation on the project of the held
// chat, addressed by runtime, remote project and session. Listing, for example, sends the
// operation {"kind": "agents", "input": {}}.
Result<Value> place_op(const Context& x, const HeldChat& chat, std::string_view kind, Value input) {
  Value ref{
      {"location",
       {{"runtime", chat.runtime}, {"project", chat.remote_project}, {"session", chat.session}}},
      {"kind", "project"},
      {"id", ""}};
  return held::on_place(
      x, chat, "chat_resource",
      Value{{"session", chat.session},
            {"ref", std::move(ref)},
            {"operation", {{"kind", std::string(kind)}, {"input", std::move(input)}}}});
}

Result<std::vector<AgentRecord>> place_agents(const Context& x, const HeldChat& chat) {
  const Value listed = VOK_TRY(place_op(x, chat, "agents", Value::object()));
  auto records = vok_core::json::from_value<std::vector<AgentRecord>>(listed);
  // An answer that does not decode as agent records is an error and not an empty list, which
  // `send_away` would take as leave to spawn.
  if (!records) return fail(records.error().message());
  return std::move(*records);
}

// Compares the stored placement with the wished one. Not placed and no place given: nothing to do,
// and both "place" and "session" are null. Placed on A and none given: brought back. Placed on A
// and A given: only settled. Placed on A and B given: brought back, then sent to B.
Result<Value> agent_move(const Context& x, std::string_view project_id, std::string_view agent,
                         std::optional<std::string> place,
                         const vok_os::sync::CancelToken& cancel) {
  const vok_core::Project project = VOK_TRY(top_project(x.engine, project_id));
  // Placements are looked up by the id of the project found, not by the `project_id` passed in.
  auto placed = placed_read(*x.engine->store(), project.id.str(), agent);
  std::optional<std::string> session;
  if (!placed) {
    if (place) session = VOK_TRY(send_away(x, project, agent, *place, cancel));
  } else if (!place) {
    VOK_TRY(bring_back(x, project, std::move(*placed)));
  } else if (placed->place == *place) {
    // An earlier move may have stored the placement and then failed to end the agent here; asking
    // for the same place again finishes that.
    VOK_TRY(settle_away(x, project, agent));
    session = placed->session;
  } else {
    // The way from one place to another leads through here, because `send_away` needs a live agent
    // here to take the spec from. If the second step fails early, the agent stays here, unplaced.
    VOK_TRY(bring_back(x, project, std::move(*placed)));
    session = VOK_TRY(send_away(x, project, agent, *place, cancel));
  }
  return Value{{"agent", std::string(agent)},
               {"place", place ? Value(*place) : Value()},
               {"session", session ? Value(*session) : Value()}};
}

Result<std::pair<std::string, bool>> place_folder(const Context& x, const HeldChat& chat,
                                                  std::string_view agent,
                                                  const FolderChange& change) {
  // The change is told by the "path" member: left out for `LeaveFolder`, so the call only reads;
  // null for `ResetFolder`; a text for a new folder.
  Value input{{"agent", std::string(agent)}};
  if (std::holds_alternative<ResetFolder>(change)) input["path"] = nullptr;
  if (const auto* path = std::get_if<std::filesystem::path>(&change))
    input["path"] = path->string();
  auto answer = place_op(x, chat, "agent_folder", std::move(input));
  if (!answer) return std::unexpected(folder_error(chat.place, answer.error()));
  // The kind is checked before a member is asked for, as the answer comes from another host and
  // may be anything.
  const Value folder = answer->is_object() ? answer->value("folder", Value()) : Value();
  if (!folder.is_string()) return fail(fmt::format("{} did not say the folder", chat.place));
  // A folder that is a string could only come from an object, so `answer` can be asked for a
  // member here without a second check.
  const Value own = answer->value("own_folder", Value());
  return std::pair{folder.get<std::string>(), own.is_boolean() && own.get<bool>()};
}

// Answers false, having done nothing, for an agent that is not placed, and true once it was ended
// on its place. The placement is deleted last: if the place cannot be reached, it stays and the
// agent is still known.
Result<bool> placed_end(const Context& x, std::string_view project, std::string_view agent) {
  const auto placed = placed_read(*x.engine->store(), project, agent);
  if (!placed) return false;
  const auto chat = vok_interact::held::get(*x.engine, placed->session);
  if (!chat) return fail(fmt::format("{} no longer holds `{}`", placed->place, agent));
  VOK_TRY(place_op(x, *chat, "terminate_agent", Value{{"agent", std::string(agent)}}));
  VOK_TRY(placed_delete(*x.engine->store(), project, agent));
  return true;
}

Result<std::optional<Value>> placed_folder(const Context& x, std::string_view project,
                                           std::string_view agent, const FolderChange& change) {
  const auto placed = placed_read(*x.engine->store(), project, agent);
  // An empty optional says the agent is not placed, which is no error; a failure to reach its
  // place is one.
  if (!placed) return std::optional<Value>();
  const auto chat = vok_interact::held::get(*x.engine, placed->session);
  if (!chat) return fail(fmt::format("{} no longer holds `{}`", placed->place, agent));
  const auto [folder, own] = VOK_TRY(place_folder(x, *chat, agent, change));
  // Only the folder was asked for, so no fresh record is passed along. A failure to store is
  // answered as an error even though the place has already taken the change.
  VOK_TRY(remember_in(*x.engine->store(), *placed, std::nullopt, PlacedFolder{folder, own}));
  return std::optional<Value>(Value{{"folder", folder}, {"own_folder", own}});
}

namespace {

// The placement to show: refreshed from its place when it answers in time, as stored when it
// does not; none when it was moved or removed meanwhile.
std::optional<Placed> placed_fresh(const Context& x, Placed placed) {
  // With no held chat, or a link that is not Ok, the stored placement is answered at once instead
  // of waiting out the limit.
  const auto chat = vok_interact::held::get(*x.engine, placed.session);
  if (!chat || x.followed_links().state(chat->place) != vok_interact::links::State::Ok)
    return placed;
  const std::string agent = placed.record.name;
  // Both questions at once, each let go after 3 seconds.
  auto folder_asked = std::async(std::launch::async, [&x, c = *chat, agent] {
    // The outer lambda may hold `x` by reference because its future is joined before this function
    // returns. The inner one can outlive the wait in `within`, so it takes the chat and the name
    // by value and the host's Context as its argument.
    return within(x, kModelCheck, [c, agent](const Context& h) {
      return place_folder(h, c, agent, LeaveFolder{});
    });
  });
  // Asked on this thread while the folder is asked on the other, so a silent place costs about 3
  // seconds and not 6.
  const auto listed =
      within(x, kModelCheck, [c = *chat](const Context& h) { return place_agents(h, c); });
  std::optional<AgentRecord> record;
  // No answer, an error and a list without the agent all leave `record` empty, and the placement
  // is not taken as ended for it. A terminated record is passed on, and `placed_rows` then drops
  // the row.
  if (listed && *listed)
    if (auto found = named(**listed, agent)) record = std::move(*found);
  std::optional<PlacedFolder> seen;
  // Joins the other question. The outer optional is empty when no answer came in time; the inner
  // result tells a refusal from a folder.
  const auto folder = folder_asked.get();
  if (!folder) {
    vok_os::log::warn("vok_host::placed", "a placed agent's folder was not answered in time",
                      {{"place", placed.place}});
  } else if (!*folder) {
    vok_os::log::warn("vok_host::placed", "could not read a placed agent's folder",
                      {{"error", folder->error().message()}, {"place", placed.place}});
  } else {
    seen = PlacedFolder{(*folder)->first, (*folder)->second};
  }
  // With nothing new learned the store is not written.
  if (!record && !seen) return placed;
  // Two layers again: an error means the store failed, and the old placement is shown; an empty
  // optional is passed on, and the caller leaves out the row.
  auto kept = remember_in(*x.engine->store(), placed, std::move(record), std::move(seen));
  if (!kept) {
    vok_os::log::warn("vok_host::placed", "could not keep a refreshed placed agent",
                      {{"error", kept.error().message()}, {"place", placed.place}});
    return placed;
  }
  return std::move(*kept);
}

}  // namespace

std::vector<Value> placed_rows(const Context& x, bool with_folders) {
  std::vector<std::future<std::optional<Placed>>> refreshing;
  // One thread per placement, so the rows wait about as long as the slowest place and not for the
  // sum of them. The Context is copied into each task, and the placement is moved in.
  for (auto& placed : placed_all(*x.engine->store()))
    refreshing.push_back(std::async(std::launch::async, [x, p = std::move(placed)]() mutable {
      return placed_fresh(x, std::move(p));
    }));
  std::vector<Value> rows;
  // Collected in the order they were started, so rows keep the order of `placed_all` whichever
  // place answers first.
  for (auto& pending : refreshing) {
    auto placed = pending.get();
    if (!placed) continue;
    auto project = x.engine->store()->projects().get(placed->project);
    // A project that cannot be read and one that no longer exists are treated alike: the row is
    // left out and the others still show.
    if (!project || !*project) continue;
    const AgentRecord& a = placed->record;
    if (a.state == AgentState::Terminated) continue;
    const auto chat = vok_interact::held::get(*x.engine, placed->session);
    // Stays null when the chat is no longer held; the agent is then still listed, without a
    // location.
    Value location;
    if (chat) {
      std::string runtime = chat->runtime;
      // A held chat may not know its runtime yet; the followed link is asked then, and "" stands
      // for one it does not know either.
      if (runtime.empty()) runtime = x.followed_links().runtime_id(placed->place).value_or("");
      location = Value{
          {"runtime", runtime}, {"project", chat->remote_project}, {"session", chat->session}};
    }
    // "asking" and "preview" are fixed, as neither is read from the place here. "folder" is null
    // unless folders were asked for and one is known, while "own_folder" is given either way.
    Value row{{"project", placed->project},
              {"project_name", (*project)->name},
              {"name", a.name},
              {"title", a.spec.title},
              {"look", a.spec.look},
              {"role", a.spec.role},
              {"state", std::string(vok_orchestrate::record::as_str(a.state))},
              {"asking", false},
              {"running", a.running},
              {"updated_ms", a.updated_ms},
              {"preview", ""},
              {"program", a.on_program()},
              {"model", a.spec.model ? Value(*a.spec.model) : Value()},
              {"description", a.spec.description},
              {"folder", with_folders && placed->folder ? Value(*placed->folder) : Value()},
              {"own_folder", placed->own_folder},
              {"place", placed->place},
              {"session", placed->session},
              {"location", std::move(location)}};
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vok_host::placed
