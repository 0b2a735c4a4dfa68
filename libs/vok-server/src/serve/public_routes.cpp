// The routes anyone may call: health, bootstrap, the manifest, the session state and the
// page assets.
#include "routes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/version.hpp"
#include "vok_protocol/basics.hpp"
#include "vok_server/page_assets.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;

// Builds replies from the context and the request without refusing any caller: session_route takes
// the caller only to report whether it is authorized. The manifest and asset routes depend on
// ctx.assets and answer not found without it, while the session state still works, because it asks
// the host's methods directly. Most JSON goes through json_reply, whose extra text is passed on to
// respond_with; asset bytes bypass JSON and choose their own policy.
Reply json_reply(std::string_view status, const json::Value& body, std::string extra) {
  return respond_with(status, "application/json", std::move(extra), json::dump(body));
}

Reply health_route() {
  return json_reply(status::ok, json::Value{{"ok", true}, {"version", vok_core::kVersion}});
}

Reply bootstrap_route() {
  const auto bootstrap = vok_protocol::Bootstrap::current(std::string(vok_core::kVersion));
  // Texts of the build and a fixed version: always encodes.
  return respond(status::ok, "application/json", VOK_MUST(json::to_text(bootstrap)));
}

Reply manifest_route(const Context& ctx) {
  if (!ctx.assets) return plain(status::not_found, "not found");
  return respond(status::ok, "application/manifest+json",
                 json::dump(ctx.host.methods->manifest(ctx.assets->title())));
}

Reply session_route(const Context& ctx, const Caller& caller) {
  const json::Value manifest = ctx.host.methods->manifest("");
  json::Value accent = nullptr;
  // A manifest that is no object, or has no theme_color, leaves accent at JSON null, so the key is
  // present in the answer either way.
  if (manifest.is_object())
    if (const auto it = manifest.find("theme_color"); it != manifest.end()) accent = *it;
  json::Value entry = nullptr;
  if (ctx.entry_url) entry = *ctx.entry_url;
  return json_reply(status::ok, json::Value{{"signed_in", caller.authorized()},
                                            {"entry", entry},
                                            {"pairing", ctx.tokens() != nullptr},
                                            {"accent", accent}});
}

Reply asset_route(const Context& ctx, const Request& request) {
  if (!ctx.assets) return plain(status::not_found, "not found");
  auto asset = ctx.assets->get(request.path);
  if (!asset) return plain(status::not_found, "not found");
  Reply reply = respond(status::ok, std::move(asset->content_type), std::string());
  // Owned bytes move into the reply. Otherwise only a view is stored, so its storage must outlive
  // both this local asset and the sending of the reply.
  if (auto* owned = std::get_if<std::string>(&asset->bytes))
    reply.body = std::move(*owned);
  else
    reply.borrowed_body = std::get<std::string_view>(asset->bytes);
  // The worker test comes first: a path that satisfies both tests gets the worker policy.
  if (ctx.assets->is_wasm_worker(request.path)) {
    reply.policy = Policy::worker;
  } else if (ctx.assets->is_frame_asset(request.path)) {
    reply.policy = Policy::frame;
  }
  return reply;
}

}  // namespace vok_server::serve
