// Terminals through the resource router: the five operation kinds on a project's Terminal,
// the desktop's list of a project's Terminals ("project_terminals"), and the end of routes (with
// its "term" exit events, and the task that ends a Terminal's routes when its output ends).
//
// Every kind is the owner's: a Terminal is a shell with the person's rights. A paired device
// reaches its own Terminals through the client routes, as the owner's call made for it, over
// routes that name the device.
//
// A chat's set-up Terminal (an agent program's install or sign-in step the host opened for it,
// resource/setup_terminals.hpp) is reached by its id alone, by that chat only: reading it
// subscribes nothing and touches no route, and closing it forgets it. Every other Terminal a
// kind reaches is a project's, by its project.
#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "context.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "resource/kind_params.hpp"
#include "resource/routes.hpp"
#include "resource/terminals.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace json = vok_core::json;
using vok_core::resource::ResourceAuthority;

namespace {

bool under_route(const vok_core::resource::ResourceRef& ref) {
  return ref.authority.scope == ResourceAuthority::Scope::Project;
}

// A set-up Terminal of the reference's chat.
bool setup_of_chat(const Context& x, const vok_core::resource::ResourceRef& ref) {
  return !under_route(ref) && x.resources().setup_terminals().owns(ref.id, ref.location.session);
}

}  // namespace

namespace resource {

namespace {

// "terminal_open" and "terminal_resize": the size (2 to 1000 each); "terminal_read": the
// output of the generation after a position; "terminal_write": the keys, with the route's
// sequence.
struct TerminalSizeInput {
  std::optional<std::uint64_t> cols;
  std::optional<std::uint64_t> rows;
};
constexpr auto kTerminalSizeInput =
    params::record<TerminalSizeInput>(params::field("cols", &TerminalSizeInput::cols),
                                      params::field("rows", &TerminalSizeInput::rows));
struct TerminalReadInput {
  std::string generation;
  std::optional<std::uint64_t> after;
};
constexpr auto kTerminalReadInput =
    params::record<TerminalReadInput>(params::field("generation", &TerminalReadInput::generation),
                                      params::field("after", &TerminalReadInput::after));
struct TerminalWriteInput {
  std::optional<std::uint64_t> sequence;
  std::string data;
};
constexpr auto kTerminalWriteInput =
    params::record<TerminalWriteInput>(params::field("sequence", &TerminalWriteInput::sequence),
                                       params::field("data", &TerminalWriteInput::data));

terminal::TerminalSize size_of(const TerminalSizeInput& input, std::uint64_t cols_default) {
  return {.cols = static_cast<std::uint16_t>(params::clamped(input.cols, cols_default)),
          .rows = static_cast<std::uint16_t>(params::clamped(input.rows, 24))};
}

Result<Value> terminal_open_kind(const Context& x, const Call& call, const TerminalSizeInput& input,
                                 const CancelToken&) {
  const std::string& project = call.scope;
  auto opened = VOK_TRY(x.resources().terminals().open(project, call.folder, size_of(input, 80)));
  ResourceRef ref = call.ref;
  ref.id = opened.session;
  if (under_route(ref)) VOK_TRY(x.resources().routes().bind(ref.authority.route, opened.session));
  x.resources().terminals().subscribe(project, opened.session, ref, call.owner);
  return terminal::json_of(std::move(opened), ref);
}

Result<Value> terminal_read_kind(const Context& x, const Call& call, const TerminalReadInput& input,
                                 const CancelToken&) {
  if (setup_of_chat(x, call.ref))
    return terminal::json_of(VOK_TRY(x.resources().terminals().read_owned(
        call.ref.id, input.generation, input.after.value_or(0))));
  // Subscribed first: a read that fails still leaves the watch.
  x.resources().terminals().subscribe(call.scope, call.ref.id, call.ref, call.owner);
  auto read = VOK_TRY(x.resources().terminals().read_for(call.scope, call.ref.id, input.generation,
                                                         input.after.value_or(0)));
  if (read.ended && under_route(call.ref))
    x.resources().end_terminal_routes(call.ref.location.runtime, call.ref.location.project,
                                      call.ref.id);
  return terminal::json_of(read);
}

Result<Value> terminal_write_kind(const Context& x, const Call& call,
                                  const TerminalWriteInput& input, const CancelToken& cancel) {
  if (under_route(call.ref))
    VOK_TRY(x.resources().routes().take_sequence(call.ref.authority.route, input.sequence));
  if (setup_of_chat(x, call.ref))
    VOK_TRY(x.resources().terminals().write(call.ref.id, input.data, cancel));
  else
    VOK_TRY(x.resources().terminals().write_for(call.scope, call.ref.id, input.data, cancel));
  return Value();
}

Result<Value> terminal_resize_kind(const Context& x, const Call& call,
                                   const TerminalSizeInput& input, const CancelToken&) {
  if (setup_of_chat(x, call.ref))
    VOK_TRY(x.resources().terminals().resize(call.ref.id, size_of(input, 24)));
  else
    VOK_TRY(x.resources().terminals().resize_for(call.scope, call.ref.id, size_of(input, 24)));
  return Value();
}

Result<Value> terminal_close_kind(const Context& x, const Call& call, const CancelToken&) {
  if (setup_of_chat(x, call.ref)) {
    x.resources().terminals().close(call.ref.id);
    x.resources().setup_terminals().forget(call.ref.id);
    return Value();
  }
  VOK_TRY(x.resources().terminals().close_for(call.scope, call.ref.id));
  if (under_route(call.ref))
    x.resources().end_terminal_routes(call.ref.location.runtime, call.ref.location.project,
                                      call.ref.id);
  return Value();
}

}  // namespace

std::span<const KindRow> terminal_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::TerminalOpen)
          .owner()
          .by(inputs::reads<kTerminalSizeInput, &terminal_open_kind>)
          .returns_page("TerminalOpened"),
      kind_row(OperationKind::TerminalRead)
          .owner()
          .by(inputs::reads<kTerminalReadInput, &terminal_read_kind>)
          .returns_page("TerminalReadBack"),
      kind_row(OperationKind::TerminalWrite)
          .owner()
          .by(inputs::reads<kTerminalWriteInput, &terminal_write_kind>)
          .returns_page("null"),
      kind_row(OperationKind::TerminalResize)
          .owner()
          .by(inputs::reads<kTerminalSizeInput, &terminal_resize_kind>)
          .returns_page("null"),
      kind_row(OperationKind::TerminalClose)
          .owner()
          .by(inputs::none<&terminal_close_kind>)
          .returns_page("null"),
  });
  return kRows;
}

}  // namespace resource

// ---- project Terminal routes ----

void ResourceFamily::end_terminal_routes(std::string_view runtime, std::string_view project,
                                         std::string_view terminal) {
  // The Terminal's own watches and its routes are taken together: when a close and the end of
  // the Terminal's output end it at once, only one of them tells, and an end after the first
  // finds nothing and tells nobody again.
  std::vector<ResourceRef> watchers;
  std::vector<std::pair<ResourceRef, std::optional<std::string>>> routes;
  {
    const std::scoped_lock lock(terminal_ends_);
    watchers = subscribers_->take_resource(ResourceKind::Terminal, project, terminal);
    routes = routes_.take_matching(runtime, project, terminal);
    if (watchers.empty() && routes.empty()) return;
    for (ResourceRef& ref : subscribers_->aliases(ResourceKind::Terminal, project, "*"))
      if (std::ranges::find(watchers, ref) == watchers.end()) watchers.push_back(std::move(ref));
  }
  // Each reference once, a route's (with the device that opened it) over a watcher's.
  const auto key = [](const ResourceRef& ref) {
    return std::vector<std::string>{ref.location.runtime, ref.location.project,
                                    ref.location.session, ref.id,
                                    under_route(ref) ? ref.authority.route : std::string()};
  };
  std::map<std::vector<std::string>, std::pair<ResourceRef, std::optional<std::string>>> told;
  for (ResourceRef& ref : watchers) {
    auto at = key(ref);
    told.insert_or_assign(std::move(at), std::pair{std::move(ref), std::optional<std::string>()});
  }
  for (auto& [ref, owner] : routes) {
    auto at = key(ref);
    told.insert_or_assign(std::move(at), std::pair{std::move(ref), std::move(owner)});
  }
  for (auto& [key, entry] : told) {
    events::Term event;
    event.session = entry.first.location.session;
    event.ref = json::to_value(entry.first, json::InvalidUtf8::replace).value_or(Value());
    event.exit = true;
    event.client_owner = entry.second ? Value(*entry.second) : Value();
    feed_->send(events::event_of(event));
  }
}

void ResourceFamily::forget_client_terminal_routes(std::string_view device) {
  for (const ResourceRef& ref : routes_.forget_device(device)) subscribers_->unsubscribe(ref);
}

void ResourceFamily::start_terminal_exit_forwarder(const CancelToken& stop_token) {
  // The end events a Terminal sends its watchers when its output ends; a watcher under a route
  // ends the Terminal's routes. The exit events the end of routes sends itself carry
  // "_client_owner" and start nothing, so one end is one pass.
  static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("vok-term-exit");
  threads.start([weak = weak_from_this(), stop = stop_token, rx = feed_->receiver()]() mutable {
    while (true) {
      auto next = rx.recv(stop);
      if (!next) {
        if (next.error().reason == vok_os::sync::WaitError::lagged) continue;
        return;
      }
      const Value& event = **next;
      if (!event.is_object() || event.value("kind", Value()) != "term") continue;
      if (event.value("exit", Value()) != Value(true) || event.contains("_client_owner")) continue;
      const auto ref_value = event.find("ref");
      if (ref_value == event.end()) continue;
      auto ref = json::from_value<ResourceRef>(*ref_value);
      if (!ref || ref->authority.scope != ResourceAuthority::Scope::Project) continue;
      auto family = weak.lock();
      if (!family) return;
      family->end_terminal_routes(ref->location.runtime, ref->location.project, ref->id);
    }
  });
}

namespace {

struct TerminalsParams {
  std::string project;
};

constexpr auto kTerminalsParams =
    params::record<TerminalsParams>(params::field("project", &TerminalsParams::project));

// One entry per open Terminal, in the order its first route was made: "devices" are the paired
// devices that opened routes to it ({"id", "name"}, each once, the first opener first), "here"
// is true when this computer's page holds one too. A Terminal only a device opened is thus
// never shown on the desktop as if the person had opened it here.
struct TerminalOpener {
  std::string id;
  std::string name;
};
constexpr auto kTerminalOpener = answers::record<TerminalOpener>(
    json::field("id", &TerminalOpener::id), json::field("name", &TerminalOpener::name));

struct OpenTerminal {
  std::string terminal;
  std::string generation;
  Value devices = Value::array();  // TerminalOpener records
  bool here = false;
};
constexpr auto kOpenTerminal = answers::record<OpenTerminal>(
    json::field("terminal", &OpenTerminal::terminal),
    json::field("generation", &OpenTerminal::generation),
    json::field("devices", &OpenTerminal::devices), json::field("here", &OpenTerminal::here));
constexpr auto kOpenTerminalPageTypes =
    std::to_array<answers::PageType>({{.member = "devices", .type = "TerminalOpener[]"}});

struct ProjectTerminals {
  Value terminals = Value::array();  // OpenTerminal records
};
constexpr auto kProjectTerminals =
    answers::record<ProjectTerminals>(json::field("terminals", &ProjectTerminals::terminals));
constexpr auto kProjectTerminalsPageTypes =
    std::to_array<answers::PageType>({{.member = "terminals", .type = "OpenTerminal[]"}});

Result<Value> project_terminals(const Context& x, const TerminalsParams& params,
                                const CancelToken&) {
  const resource::ProjectRoutes& routes = x.resources().routes();
  if (params.project.empty()) return fail("name the project whose Terminals to list");
  const std::string runtime = vok_interact::held::runtime_id(*x.engine);
  struct Listed {
    OpenTerminal terminal;
    std::vector<TerminalOpener> devices;
  };
  std::vector<Listed> listed;
  std::map<std::string, std::size_t, std::less<>> at;
  for (const resource::ProjectRoute& route : routes.of_project(runtime, params.project)) {
    auto [place, added] = at.try_emplace(route.terminal, listed.size());
    if (added)
      listed.push_back({.terminal = {.terminal = route.terminal,
                                     .generation = route.generation,
                                     .devices = Value::array(),
                                     .here = false},
                        .devices = {}});
    Listed& entry = listed[place->second];
    if (!route.client_owner) {
      entry.terminal.here = true;
      continue;
    }
    if (std::ranges::find(entry.devices, *route.client_owner, &TerminalOpener::id) ==
        entry.devices.end())
      entry.devices.push_back({.id = *route.client_owner, .name = route.client_name});
  }
  ProjectTerminals out;
  for (Listed& entry : listed) {
    entry.terminal.devices = answers::list_of(kTerminalOpener, entry.devices);
    out.terminals.push_back(answers::of(kOpenTerminal, entry.terminal));
  }
  return answers::of(kProjectTerminals, out);
}

}  // namespace

std::span<const rows::Row> terminal_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("project_terminals")
          .owner()
          .refused_when_held()
          .by(params::reads<kTerminalsParams, &project_terminals>)
          .returns(answers::typed_shape<kProjectTerminals, kProjectTerminalsPageTypes>),
  });
  return kRows;
}

std::span<const rows::PageRecord> terminal_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"TerminalOpener", answers::record_shape<kTerminalOpener>},
      {"OpenTerminal", answers::typed_record_shape<kOpenTerminal, kOpenTerminalPageTypes>},
      // What opening a Terminal answers, and a read of its output.
      {"TerminalOpened", &terminal::opened_shape},
      {"TerminalReadBack", &terminal::read_back_shape},
  });
  return kRecords;
}

}  // namespace vok_host
