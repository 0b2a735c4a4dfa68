// Moving an agent to a place and back (move.hpp).
#include "move.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>

#include "../control.hpp"
#include "../conversations.hpp"
#include "../held/held.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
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

Result<SharedOrchestrator> orchestrator_of(const Context& x, const vok_core::Project& project) {
  auto found = x.siblings().project_orchestrator(project.id.str());
  if (!found) return std::unexpected(host_error(found.error()));
  return std::move(*found);
}

Result<AgentRecord> local_agent(const Context& x, const vok_core::Project& project,
                                std::string_view agent) {
  const SharedOrchestrator o = VOK_TRY(orchestrator_of(x, project));
  for (auto& record : o->team().agents())
    if (record.name == agent) return std::move(record);
  return fail(fmt::format("no agent `{}` in `{}`", agent, project.id.str()));
}

std::optional<AgentRecord> named(const std::vector<AgentRecord>& records, std::string_view agent) {
  for (const auto& r : records)
    if (r.name == agent) return r;
  return std::nullopt;
}

Status settle_away(const Context& x, const vok_core::Project& project, std::string_view agent) {
  const SharedOrchestrator o = VOK_TRY(orchestrator_of(x, project));
  const AgentRecord here = VOK_TRY(local_agent(x, project, agent));
  if (here.state != AgentState::Terminated)
    VOK_TRY(control_on(*o, request::End{.agent = std::string(agent)}));
  return {};
}

// The held chat of `project` on `place` to reach an agent through, made (with the project's
// first copy) when there is none.
Result<HeldChat> chat_on(const Context& x, const vok_core::Project& project,
                         std::string_view place, const vok_os::sync::CancelToken& cancel) {
  for (auto& chat : vok_interact::held::list(*x.engine, project.id.str()))
    if (chat.place == place && !chat.runtime.empty() && !chat.remote_project.empty())
      return std::move(chat);
  auto made = VOK_TRY(held::held_make(x, place, "", project, false, cancel));
  if (std::holds_alternative<held::Asked>(made))
    return fail(fmt::format("this project is large: start a chat on {} first to send it there",
                            place));
  return std::move(std::get<held::Made>(made).chat);
}

// The agent's specification with its model left out when the place does not offer it.
Result<Value> spec_for(const Context& x, const HeldChat& chat, const AgentRecord& record) {
  auto spec = record.spec;
  if (spec.model && !spec.model->empty()) {
    const std::string model = *spec.model;
    const std::string method = model.starts_with("agent:") ? "chat_worker_offers" : "chat_models";
    // The check runs beside the move and is let go after its time; its answer is dropped then.
    auto asked = std::async(std::launch::async, [x, chat, method] {
      return held::on_place(x, chat, method, Value::object());
    });
    if (asked.wait_for(kModelCheck) == std::future_status::ready)
      if (auto offers = asked.get(); offers && !spec_offered(model, *offers)) spec.model.reset();
  }
  auto value = vok_core::json::to_value(spec);
  if (!value) return fail(value.error().message());
  return std::move(*value);
}

Result<std::string> send_away(const Context& x, const vok_core::Project& project,
                              std::string_view agent, std::string_view place,
                              const vok_os::sync::CancelToken& cancel) {
  const AgentRecord here = VOK_TRY(local_agent(x, project, agent));
  if (here.state == AgentState::Terminated)
    return fail(fmt::format("no agent `{}` in `{}`", agent, project.id.str()));
  const HeldChat chat = VOK_TRY(chat_on(x, project, place, cancel));
  std::vector<AgentRecord> there = VOK_TRY(place_agents(x, chat));
  if (auto live = named(there, agent); !live || live->state == AgentState::Terminated) {
    Value spec = VOK_TRY(spec_for(x, chat, here));
    const Value made = VOK_TRY(place_op(x, chat, "spawn_agent", Value{{"spec", std::move(spec)}}));
    auto record = vok_core::json::from_value<AgentRecord>(made);
    if (!record) return fail(record.error().message());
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
  auto folder = place_op(x, chat, "agent_folder", Value{{"agent", std::string(agent)}});
  if (folder && folder->is_object() && folder->contains("folder") && (*folder)["folder"].is_string()) {
    placed.folder = (*folder)["folder"].get<std::string>();
    placed.own_folder = folder->value("own_folder", false);
  } else {
    const std::string why = folder ? std::string("no folder in the answer") : folder.error().message();
    vok_os::log::warn("vok_host::placed", "could not read a moved agent's folder",
                      {{"error", why}, {"place", std::string(place)}});
  }
  VOK_TRY(placed_keep(*x.engine->store(), placed));
  VOK_TRY(settle_away(x, project, agent));
  return chat.session;
}

Status bring_back(const Context& x, const vok_core::Project& project, Placed placed) {
  const std::string agent = placed.record.name;
  const auto chat = vok_interact::held::get(*x.engine, placed.session);
  if (!chat) return fail(fmt::format("{} no longer holds `{}`", placed.place, agent));
  const auto there = VOK_TRY(place_agents(x, *chat));
  auto live = named(there, agent);
  if (live && live->state == AgentState::Terminated) live.reset();
  auto spec = live ? live->spec : placed.record.spec;
  const SharedOrchestrator o = VOK_TRY(orchestrator_of(x, project));
  auto here = local_agent(x, project, agent);
  if (!here || here->state == AgentState::Terminated)
    VOK_TRY(control_on(*o, request::NewAgent{.spec = std::move(spec)}));
  if (live) VOK_TRY(place_op(x, *chat, "terminate_agent", Value{{"agent", agent}}));
  return placed_delete(*x.engine->store(), project.id.str(), agent);
}

}  // namespace

Result<Value> place_op(const Context& x, const HeldChat& chat, std::string_view kind, Value input) {
  Value ref{{"location",
             {{"runtime", chat.runtime}, {"project", chat.remote_project}, {"session", chat.session}}},
            {"kind", "project"},
            {"id", ""}};
  return held::on_place(x, chat, "chat_resource",
                        Value{{"session", chat.session},
                              {"ref", std::move(ref)},
                              {"operation", {{"kind", std::string(kind)}, {"input", std::move(input)}}}});
}

Result<std::vector<AgentRecord>> place_agents(const Context& x, const HeldChat& chat) {
  const Value listed = VOK_TRY(place_op(x, chat, "agents", Value::object()));
  auto records = vok_core::json::from_value<std::vector<AgentRecord>>(listed);
  if (!records) return fail(records.error().message());
  return std::move(*records);
}

Result<Value> agent_move(const Context& x, std::string_view project_id, std::string_view agent,
                         std::optional<std::string> place,
                         const vok_os::sync::CancelToken& cancel) {
  const vok_core::Project project = VOK_TRY(top_project(x.engine, project_id));
  auto placed = placed_read(*x.engine->store(), project.id.str(), agent);
  std::optional<std::string> session;
  if (!placed) {
    if (place) session = VOK_TRY(send_away(x, project, agent, *place, cancel));
  } else if (!place) {
    VOK_TRY(bring_back(x, project, std::move(*placed)));
  } else if (placed->place == *place) {
    VOK_TRY(settle_away(x, project, agent));
    session = placed->session;
  } else {
    VOK_TRY(bring_back(x, project, std::move(*placed)));
    session = VOK_TRY(send_away(x, project, agent, *place, cancel));
  }
  return Value{{"agent", std::string(agent)},
               {"place", place ? Value(*place) : Value()},
               {"session", session ? Value(*session) : Value()}};
}

}  // namespace vok_host::placed
