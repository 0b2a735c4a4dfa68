// "project_terminal_open": a project's Terminal behind a new route of this runtime, on this
// computer in the project's folder, or on another computer of the person in the project's copy
// there, opened through that computer's own route and relayed from here.
#include <array>
#include <string>

#include <fmt/format.h>

#include "../context.hpp"
#include "../copy/send.hpp"
#include "../feature_rows.hpp"
#include "../params.hpp"
#include "../resource/call.hpp"
#include "../resource/family.hpp"
#include "../resource/routes.hpp"
#include "held.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/resource.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace json = vok_core::json;

namespace {

using held::ensure_relay;

// The params of "project_terminal_open": the project, the computer it opens on (none: this
// one), the size as given (the router bounds it), the name this computer is shown with, the
// consent to a large copy, and, from the client routes, the device it opens for.
struct TerminalOpenParams {
  std::string project;
  std::string place;
  Value cols;
  Value rows;
  std::string here;
  bool big = false;
  std::string client_owner;
  std::string client_name;
  std::string caller;
};

constexpr auto kTerminalOpenParams = params::record<TerminalOpenParams>(
    params::field("project", &TerminalOpenParams::project),
    params::field("place", &TerminalOpenParams::place),
    params::field("cols", &TerminalOpenParams::cols),
    params::field("rows", &TerminalOpenParams::rows),
    params::field("here", &TerminalOpenParams::here),
    params::field("big", &TerminalOpenParams::big),
    params::field("_client_owner", &TerminalOpenParams::client_owner),
    params::field("_by", &TerminalOpenParams::client_name),
    params::field("_caller", &TerminalOpenParams::caller));

std::string route_id() {
  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  return id;
}

const Value& member_of(const Value& object, std::string_view key) {
  static const Value kNone;
  if (!object.is_object()) return kNone;
  const auto it = object.find(key);
  return it == object.end() ? kNone : *it;
}

std::string text_of(const Value& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The Terminal opened on another computer, in the copy of the project there: the place found,
// answering and new enough, the project's copy sent (an ask or a busy project answered as it
// is), the copy there named, the Terminal opened through the place's own route of this id, its
// reference checked, then this runtime's route that relays to it.
Result<Value> open_on_place(const Context& x, const TerminalOpenParams& params,
                            const vok_core::Project& project, const std::string& id, Value input,
                            const CancelToken& cancel) {
  namespace links = vok_interact::links;
  const std::string& place = params.place;
  const links::Links& followed = x.followed_links();
  const auto state = followed.state(place);
  if (!state) return fail(fmt::format("{} is not set up here", place));
  if (*state != links::State::Ok) return fail(fmt::format("{} is not answering", place));
  const auto link = followed.get(place);
  if (!link || !(*link)->project_terminal()) return fail(fmt::format("update VOK on {}", place));
  const auto runtime = followed.runtime_id(place);
  if (!runtime || runtime->empty()) return fail(fmt::format("update VOK on {}", place));
  ensure_relay(x, place);

  Value copy = VOK_TRY(copying::copy_send(x, place, project, params.big, cancel));
  if (!member_of(copy, "ask").is_null() || member_of(copy, "busy") == Value(true)) return copy;
  if (const Value& refused = member_of(copy, "refused"); refused.is_array() && !refused.empty())
    return fail("some project files could not be copied");

  const Value origin{{"origin", vok_interact::held::runtime_id(*x.engine)},
                     {"origin_project", project.id.str()},
                     {"name", project.name}};
  const Value copied = VOK_TRY(copying::on_place(x, place, "copy_state", origin));
  const std::string there = text_of(member_of(member_of(copied, "project"), "id"));
  if (there.empty()) return fail(fmt::format("{} did not identify the project copy", place));

  const ResourceFamily::ResourceRef ref = resource::ProjectRoutes::ref_of(id, *runtime, there, "");
  Value request = origin;
  request["ref"] = VOK_TRY(answers::json_of(ref));
  request["operation"] = Value{{"kind", "terminal_open"}, {"input", std::move(input)}};
  Value opened = VOK_TRY(copying::on_place(x, place, "project_resource_open", std::move(request)));
  auto answered = json::from_value<ResourceFamily::ResourceRef>(member_of(opened, "ref"));
  if (!answered) return fail(answered.error().message());
  if (answered->location.runtime != *runtime)
    return fail(fmt::format("{} returned another runtime", place));
  if (answered->location.project != there)
    return fail(fmt::format("{} returned another project", place));
  if (answered->kind != vok_core::resource::ResourceKind::Terminal)
    return fail(fmt::format("{} returned another resource", place));
  if (answered->authority != ref.authority)
    return fail(fmt::format("{} returned another route", place));

  resource::ProjectRoute route;
  route.source_project = project.id.str();
  route.project = there;
  route.runtime = *runtime;
  route.terminal = answered->id;
  route.generation = text_of(member_of(opened, "generation"));
  route.place = place;
  if (!params.client_owner.empty()) {
    route.client_owner = params.client_owner;
    route.client_name = params.client_name;
  }
  route.opener = params.client_owner.empty() ? "page:" + params.caller : params.client_owner;
  for (const ResourceFamily::ResourceRef& dropped : x.resources().routes().insert(id, route))
    x.resources().subscribers().unsubscribe(dropped);
  opened["place"] = place;
  opened["project"] = Value{{"id", project.id.str()}, {"name", project.name}};
  return opened;
}

// "project_terminal_open": a new route to the project's Terminal, opened through it.
Result<Value> project_terminal_open(const Context& x, const TerminalOpenParams& params,
                                    const CancelToken& cancel) {
  resource::ProjectRoutes& routes = x.resources().routes();
  auto found = x.engine->store()->projects().get(params.project);
  if (!found) return fail(found.error().message());
  if (!*found) return fail(fmt::format("there is no project `{}` here", params.project));
  const vok_core::Project& project = **found;
  // The Terminal opens in the folder the person chose for the project, here or in its copy on
  // another computer: a project without one is asked for it before any route or copy.
  if (!project.workspace) return fail("choose a folder for this project first");

  const std::string id = route_id();
  Value input = Value::object();
  input["cols"] = params.cols;
  input["rows"] = params.rows;
  if (!params.place.empty()) return open_on_place(x, params, project, id, std::move(input), cancel);
  const std::string runtime = vok_interact::held::runtime_id(*x.engine);
  resource::ProjectRoute route;
  route.source_project = project.id.str();
  route.project = project.id.str();
  route.runtime = runtime;
  if (!params.client_owner.empty()) {
    route.client_owner = params.client_owner;
    route.client_name = params.client_name;
  }
  route.opener = params.client_owner.empty() ? "page:" + params.caller : params.client_owner;
  for (const ResourceFamily::ResourceRef& dropped : routes.insert(id, std::move(route)))
    x.resources().subscribers().unsubscribe(dropped);

  const ResourceFamily::ResourceRef ref =
      resource::ProjectRoutes::ref_of(id, runtime, project.id.str(), "");
  const std::string owner = params.client_owner.empty() ? params.caller : params.client_owner;
  auto opened = [&]() -> Result<Value> {
    resource::Call entered = VOK_TRY(resource::enter(x, ref, resource::OperationKind::TerminalOpen,
                                                     std::move(input), false, owner));
    return resource::row_of(resource::OperationKind::TerminalOpen).handler(x, entered, cancel);
  }();
  if (!opened) {
    routes.remove(id);
    return opened;
  }
  if (const auto generation = opened->find("generation");
      generation != opened->end() && generation->is_string())
    routes.set_generation(id, generation->get<std::string>());
  (*opened)["place"] = params.here.empty() ? std::string("This computer") : params.here;
  (*opened)["project"] = Value{{"id", project.id.str()}, {"name", project.name}};
  return opened;
}

}  // namespace

std::span<const rows::Row> terminal_open_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("project_terminal_open")
          .owner()
          .refused_when_held()
          .gives(rows::kCaller | rows::kClientOwner | rows::kDevice)
          .by(params::reads<kTerminalOpenParams, &project_terminal_open>)
          .returns_page("TerminalOpened"),
  });
  return kRows;
}

}  // namespace vok_host
