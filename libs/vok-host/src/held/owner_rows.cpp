// The holding side of what another computer's chats and projects use here: "chat_resource"
// (one resource operation under a chat's own authority), "chat_forget_resources" (the chat
// lets go of everything it holds: its resource subscriptions, its set-up Terminals, its place
// in shared set-ups and its browser view), "project_resource_open" (a project Terminal route
// made for a project of that computer, and its Terminal opened), "project_resource" (an
// operation through such a route), "chat_setup" (a set-up Terminal of the chat that installs
// or signs in an agent program here) and "chat_key" (a provider key kept here, or forgotten).
// The operations run in the resource router as calls from another computer, so what only a
// person at this computer may use is refused there.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../context.hpp"
#include "../feature_rows.hpp"
#include "../models.hpp"
#include "../params.hpp"
#include "../resource/call.hpp"
#include "../resource/family.hpp"
#include "../resource/terminals.hpp"
#include "vok_browser/service.hpp"
#include "vok_browser/surface.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/resource_operation.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_os/dirs.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

struct ChatResourceParams {
  std::string session;
  Value ref;
  Value operation;
  std::string origin;
  std::string origin_project;
  std::string name;
  // The call is made for a device paired with that computer, not for its owner.
  bool device = false;
};

namespace {

constexpr auto kChatResourceParams = params::record<ChatResourceParams>(
    params::field("session", &ChatResourceParams::session),
    params::field("ref", &ChatResourceParams::ref),
    params::field("operation", &ChatResourceParams::operation),
    params::field("origin", &ChatResourceParams::origin),
    params::field("origin_project", &ChatResourceParams::origin_project),
    params::field("name", &ChatResourceParams::name),
    params::field("device", &ChatResourceParams::device));

using vok_core::resource::ResourceAuthority;
using vok_core::resource::ResourceRef;

// The operation `op` on `ref`, run as a call from another computer: for its owner, or (`device`)
// for a device paired there, which may run here what a paired device may run on this computer.
Result<Value> from_elsewhere(const Context& x, ResourceRef ref,
                             vok_core::resource::ResourceOperation op, std::string owner,
                             bool device, const vok_os::sync::CancelToken& cancel) {
  if (device && !resource::device_may_run(op.kind))
    return fail(std::string(resource::kDeviceMayNotRun));
  if (!vok_core::resource::accepts(op.kind, ref.kind))
    return fail(vok_core::resource::not_valid_for(op.kind, ref.kind));
  const resource::KindRow& row = resource::row_of(op.kind);
  if (!row.handler) return std::unexpected(resource::no_handler(op.kind));
  resource::Call entered = VOK_TRY(
      resource::enter(x, std::move(ref), op.kind, std::move(*op.input), true, std::move(owner)));
  // Only the owner's other computers reach these methods, each for its owner or a device.
  entered.by_owner = !device;
  return row.handler(x, entered, cancel);
}

Result<Value> project_resource(const Context& x, const ChatResourceParams& p,
                               const vok_os::sync::CancelToken& cancel) {
  auto ref = vok_core::json::from_value<ResourceRef>(p.ref);
  if (!ref) return fail(ref.error().message());
  if (ref->authority.scope != ResourceAuthority::Scope::Project)
    return fail("a project resource needs project authority");
  const auto route = x.resources().routes().get(ref->authority.route);
  if (!route) return fail("that project Terminal route ended");
  if (!route->origin || *route->origin != p.origin)
    return fail("that route belongs to another origin");
  if (route->source_project != p.origin_project)
    return fail("that route belongs to another source project");
  auto op = vok_core::json::from_value<vok_core::resource::ResourceOperation>(p.operation);
  if (!op) return fail(op.error().message());
  return from_elsewhere(x, std::move(*ref), std::move(*op), "computer:" + p.origin, p.device,
                        cancel);
}

Result<Value> project_resource_open(const Context& x, const ChatResourceParams& p,
                                    const vok_os::sync::CancelToken& cancel) {
  auto ref = vok_core::json::from_value<ResourceRef>(p.ref);
  if (!ref) return fail(ref.error().message());
  if (ref->authority.scope != ResourceAuthority::Scope::Project)
    return fail("a project resource needs project authority");
  if (ref->kind != vok_core::resource::ResourceKind::Terminal)
    return fail("only a Terminal may use project authority");
  if (!ref->id.empty()) return fail("a new project route cannot name a Terminal");
  if (!ref->location.session.empty()) return fail("a project route cannot name a chat");
  auto local = vok_interact::held::origin_project(*x.engine, p.origin, p.origin_project, p.name);
  if (!local) return std::unexpected(host_error(local.error()));
  const std::string runtime = vok_interact::held::runtime_id(*x.engine);
  if (ref->location.runtime != runtime) return fail("that route names another runtime");
  if (ref->location.project != local->id.str())
    return fail("that route names another project copy");
  const std::string id = ref->authority.route;
  resource::ProjectRoute route;
  route.source_project = p.origin_project;
  route.project = local->id.str();
  route.runtime = runtime;
  route.origin = p.origin;
  route.opener = "computer:" + p.origin;
  auto made = x.resources().routes().insert_new(id, std::move(route));
  if (!made) return fail("that project route already exists");
  for (const auto& dropped : *made) x.resources().subscribers().unsubscribe(dropped);
  auto op = vok_core::json::from_value<vok_core::resource::ResourceOperation>(p.operation);
  if (!op || op->kind != vok_core::resource::OperationKind::TerminalOpen) {
    x.resources().routes().remove(id);
    return fail(op ? std::string("a new project route must open a Terminal")
                   : op.error().message());
  }
  auto opened =
      from_elsewhere(x, std::move(*ref), std::move(*op), "computer:" + p.origin, p.device, cancel);
  if (!opened) x.resources().routes().remove(id);
  return opened;
}

Result<Value> chat_resource(const Context& x, const ChatResourceParams& p,
                            const vok_os::sync::CancelToken& cancel) {
  auto ref = vok_core::json::from_value<ResourceRef>(p.ref);
  if (!ref) return fail(ref.error().message());
  if (ref->location.session != p.session) return fail("the resource belongs to another chat");
  auto op = vok_core::json::from_value<vok_core::resource::ResourceOperation>(p.operation);
  if (!op) return fail(op.error().message());
  return from_elsewhere(x, std::move(*ref), std::move(*op), "chat:" + p.session, p.device, cancel);
}

Result<Value> project_family(const Context& x, std::string_view method, const Value& params,
                             const vok_os::sync::CancelToken& cancel) {
  const ChatResourceParams p = params::read(kChatResourceParams, params);
  if (method == "project_resource") return project_resource(x, p, cancel);
  if (method == "project_resource_open") return project_resource_open(x, p, cancel);
  return fail(fmt::format("unknown method `{}`", method));
}

// "chat_key": a provider's key saved here for another computer's chats, or ("forget": provider
// to fingerprint) the keys it sent forgotten, each only when its fingerprint (the SHA-256 of
// the trimmed key, lower-case hex) is the one given.
struct ChatKeyParams {
  std::string provider;
  std::string key;
  Value forget;
};
constexpr auto kChatKeyParams = params::record<ChatKeyParams>(
    params::field("provider", &ChatKeyParams::provider), params::field("key", &ChatKeyParams::key),
    params::field("forget", &ChatKeyParams::forget));

Result<Value> chat_key(const Context&, const ChatKeyParams& p,
                       const vok_os::sync::CancelToken& cancel) {
  const auto keys = models::api_keys();
  if (p.forget.is_object()) {
    if (!keys) return fail("this computer keeps no keys");
    for (const auto& [provider, given] : p.forget.items()) {
      if (!given.is_string()) continue;
      const auto saved = keys->saved_key(provider);
      if (!saved || vok_core::hash::sha256_hex(vok_core::text::trim_white_space(*saved)) !=
                        given.get_ref<const std::string&>())
        continue;
      if (auto forgot = keys->forget(provider); !forgot) return fail(forgot.error().message());
    }
    return Value{{"saved", keys->saved()}};
  }
  if (!keys)
    return fail("this computer keeps no keys; set the provider's environment variable there");
  if (auto saved = keys->save(p.provider, p.key, cancel); !saved)
    return fail(saved.error().message());
  Value out{{"saved", keys->saved()}};
  if (p.provider == "opencode-go") out["verified"] = false;
  return out;
}

struct Forgotten {
  bool forgotten = true;
};
constexpr auto kForgotten =
    answers::record<Forgotten>(vok_core::json::field("forgotten", &Forgotten::forgotten));

// Closing what is already gone is no error: the answer is the same every time.
Result<Value> chat_forget_resources(const Context& x, const ChatResourceParams& p,
                                    const vok_os::sync::CancelToken& cancel) {
  ResourceFamily& family = x.resources();
  family.subscribers().remove_session(p.session);
  for (const std::string& terminal :
       family.setup_terminals().owned_by(p.session, resource::Owned::setup)) {
    family.terminals().close(terminal);
    family.setup_terminals().disown(terminal);
  }
  family.setup_terminals().leave(p.session);
  if (const auto& browser = family.browser_service())
    (void)browser->surface(p.session).close(cancel);
  return answers::of(kForgotten, Forgotten{});
}

// "chat_setup": a Terminal of the chat placed here that installs the claude or codex program
// ("install") or signs the person in to it ("sign_in"), run in the person's home folder. Only
// that chat reaches it (by its id, through "chat_resource"), until "chat_forget_resources".
struct ChatSetupParams {
  std::string session;
  std::string program;
  std::string step;
  std::optional<std::uint64_t> cols;
  std::optional<std::uint64_t> rows;
};
constexpr auto kChatSetupParams = params::record<ChatSetupParams>(
    params::field("session", &ChatSetupParams::session),
    params::field("program", &ChatSetupParams::program),
    params::field("step", &ChatSetupParams::step), params::field("cols", &ChatSetupParams::cols),
    params::field("rows", &ChatSetupParams::rows));

// `text` as one word of a shell line.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command line of a set-up step, or its refusal. The vendor's install script is fetched
// over https only (plain http only from this computer, where tests serve it) and run by bash
// with pipefail, so a download that fails fails the step instead of running nothing.
Result<std::vector<std::string>> setup_command(const Context& x, vok_model::cli::Cli cli,
                                               std::string_view step) {
  using vok_model::cli::Cli;
  if (step == "install") {
    if (cli == Cli::Claude) {
      const std::string& address = x.setup().options.claude_install;
      const std::string curl = address.starts_with("https://")
                                   ? "curl --proto '=https' --tlsv1.2 -fsSL "
                                   : "curl -fsSL ";
      return std::vector<std::string>{
          "bash", "-c", fmt::format("set -o pipefail; {}{} | bash", curl, shell_word(address))};
    }
    return std::vector<std::string>{"sh", "-c",
                                    R"(npm install -g --prefix "$HOME/.local" @openai/codex)"};
  }
  if (step == "sign_in") {
    const auto program = vok_model::cli::locate(cli);
    if (!program)
      return fail(fmt::format("{} is not installed here", cli == Cli::Claude
                                                              ? "Claude subscription"
                                                              : "ChatGPT subscription (Codex)"));
    std::string path = vok_core::text::lossy_utf8(program->string());
    if (cli == Cli::Claude) return std::vector<std::string>{std::move(path), "auth", "login"};
    return std::vector<std::string>{std::move(path), "login", "--device-auth"};
  }
  return fail(fmt::format("no step `{}`", step));
}

Result<Value> chat_setup(const Context& x, const ChatSetupParams& p,
                         const vok_os::sync::CancelToken&) {
  const auto cli = vok_model::cli::cli_of(p.program);
  if (!cli) return fail(fmt::format("no program `{}` here", p.program));
  std::vector<std::string> argv = VOK_TRY(setup_command(x, *cli, p.step));
  std::filesystem::path cwd = vok_os::dirs::home().value_or(std::filesystem::temp_directory_path());
  return resource::open_setup_terminal(
      x, p.session,
      terminal::ProgramSpec{
          .cwd = std::move(cwd),
          .subscriber = {},
          .argv = std::move(argv),
          .env = {},
          .size = {.cols = static_cast<std::uint16_t>(params::clamped(p.cols, 80)),
                   .rows = static_cast<std::uint16_t>(params::clamped(p.rows, 24))},
      },
      resource::SetupReach::owner);
}

}  // namespace

std::span<const rows::Row> held_owner_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("chat_resource")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatResourceParams, &chat_resource>),
      // The family of "project_resource" and "project_resource_open"; any other name of it is
      // unknown here.
      rows::row("project_resource").owner().refused_when_held().prefix().by_family(&project_family),
      rows::row("chat_key")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatKeyParams, &chat_key>)
          .returns(answers::shape<models::kKeysSaved>),
      rows::row("chat_setup")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatSetupParams, &chat_setup>)
          .returns_page("TerminalOpened"),
      rows::row("chat_forget_resources")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatResourceParams, &chat_forget_resources>)
          .returns(answers::shape<kForgotten>),
  });
  return kRows;
}

}  // namespace vok_host
