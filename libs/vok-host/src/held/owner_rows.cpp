// The holding side of what another computer's chats and projects use here: "chat_resource"
// (one resource operation under a chat's own authority), "chat_forget_resources" (the chat
// lets go of its resource subscriptions), "project_resource_open" (a project Terminal route
// made for a project of that computer, and its Terminal opened) and "project_resource" (an
// operation through such a route). The operations run in the resource router as calls from
// another computer, so what only a person at this computer may use is refused there.
#include <array>

#include <fmt/format.h>

#include "../context.hpp"
#include "../feature_rows.hpp"
#include "../models.hpp"
#include "../params.hpp"
#include "../resource/call.hpp"
#include "../resource/family.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/resource_operation.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/held/held.hpp"

namespace vok_host {

struct ChatResourceParams {
  std::string session;
  Value ref;
  Value operation;
  std::string origin;
  std::string origin_project;
  std::string name;
};

namespace {

constexpr auto kChatResourceParams = params::record<ChatResourceParams>(
    params::field("session", &ChatResourceParams::session),
    params::field("ref", &ChatResourceParams::ref),
    params::field("operation", &ChatResourceParams::operation),
    params::field("origin", &ChatResourceParams::origin),
    params::field("origin_project", &ChatResourceParams::origin_project),
    params::field("name", &ChatResourceParams::name));

using vok_core::resource::ResourceAuthority;
using vok_core::resource::ResourceRef;

// The operation `op` on `ref`, run as a call from another computer.
Result<Value> from_elsewhere(const Context& x, ResourceRef ref,
                             vok_core::resource::ResourceOperation op, std::string owner,
                             const vok_os::sync::CancelToken& cancel) {
  if (!vok_core::resource::accepts(op.kind, ref.kind))
    return fail(vok_core::resource::not_valid_for(op.kind, ref.kind));
  const resource::KindRow& row = resource::row_of(op.kind);
  if (!row.handler) return fail("resource operations are not available in this program yet");
  resource::Call entered = VOK_TRY(
      resource::enter(x, std::move(ref), op.kind, std::move(*op.input), true, std::move(owner)));
  // Only the owner's other computers reach these methods.
  entered.by_owner = true;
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
  return from_elsewhere(x, std::move(*ref), std::move(*op), "computer:" + p.origin, cancel);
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
  auto opened = from_elsewhere(x, std::move(*ref), std::move(*op), "computer:" + p.origin, cancel);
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
  return from_elsewhere(x, std::move(*ref), std::move(*op), "chat:" + p.session, cancel);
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

Result<Value> chat_forget_resources(const Context& x, const ChatResourceParams& p,
                                    const vok_os::sync::CancelToken&) {
  x.resources().subscribers().remove_session(p.session);
  return answers::of(kForgotten, Forgotten{});
}

}  // namespace

std::span<const rows::Row> held_owner_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("chat_resource").owner().by(params::reads<kChatResourceParams, &chat_resource>),
      // The family of "project_resource" and "project_resource_open"; any other name of it is
      // unknown here.
      rows::row("project_resource").owner().prefix().by_family(&project_family),
      rows::row("chat_key")
          .owner()
          .by(params::reads<kChatKeyParams, &chat_key>)
          .returns(answers::shape<models::kKeysSaved>),
      rows::row("chat_forget_resources")
          .owner()
          .by(params::reads<kChatResourceParams, &chat_forget_resources>)
          .returns(answers::shape<kForgotten>),
  });
  return kRows;
}

}  // namespace vok_host
