// The native push routes of a phone app: its registration for native notifications, their
// removal, its foreground mark, and what a tapped notification stands for. Only a phone app
// (native_client) reaches the host's native push port; every refusal of the port is answered
// with the route's own sentence, never the port's text.
#include "routes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_protocol/native_push.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;

namespace {

// Sorts a request by exact path and method, checks the caller, derives the device id from its
// bearer and runs one handler. Each handler that takes a body decodes it before it touches the
// host's port, and gives the same refusal for an unreadable body as for a refusal by the port. An
// empty optional from native_push_route means the request is not one of these routes, so its
// caller can go on looking.
constexpr std::string_view kPush = "/client/v1/push";
constexpr std::string_view kPresence = "/client/v1/push/presence";
constexpr std::string_view kResolvePrefix = "/client/v1/push/resolve/";

Reply refused(std::string_view display) {
  return client_error(status::bad_request, "invalid_push", display);
}

Outcome register_route(const Context& ctx, const Request& request, std::string_view device) {
  constexpr std::string_view kDisplay = "Could not enable notifications.";
  const auto body = json::from_text<vok_protocol::NativePushRegistrationRequest>(request.body);
  if (!body) return refused(kDisplay);
  auto answer = ctx.host.native_push->register_native_push(device, ctx.route_id, *body);
  if (!answer) return refused(kDisplay);
  auto text = json::to_text(*answer);
  // An answer of the port that cannot be encoded ends in Drop, not in an error reply: the
  // registration has already been accepted by then.
  if (!text) return Drop{};
  return respond(status::ok, "application/json", std::move(*text));
}

Outcome remove_route(const Context& ctx, const Request& request, std::string_view device) {
  constexpr std::string_view kDisplay = "Could not remove notifications.";
  const auto body = json::from_text<vok_protocol::NativePushRemoveRequest>(request.body);
  if (!body) return refused(kDisplay);
  if (!ctx.host.native_push->remove_native_push(device, body->registration_id))
    return refused(kDisplay);
  // Success carries no body, so the port's result serves only as a yes or no here.
  return respond(status::no_content, "application/json", "");
}

Outcome presence_route(const Context& ctx, const Request& request, std::string_view device) {
  constexpr std::string_view kDisplay = "Could not update notification state.";
  const auto body = json::from_text<vok_protocol::NativePushPresenceRequest>(request.body);
  if (!body) return refused(kDisplay);
  if (!ctx.host.native_push->present_native_push(device, *body)) return refused(kDisplay);
  return respond(status::no_content, "application/json", "");
}

// The loop turns "/client/v1/push/resolve//client/v1/push/resolve/abc" into "abc". Nothing is
// percent-decoded, and a path that is just the prefix hands the port an empty reference.
Outcome resolve_route(const Context& ctx, std::string_view path, std::string_view device) {
  // The reference is what follows every leading repetition of the prefix, as sent.
  while (path.starts_with(kResolvePrefix)) path.remove_prefix(kResolvePrefix.size());
  auto answer = ctx.host.native_push->native_push_resolution(device, path);
  if (!answer) return refused("This notification is no longer available.");
  auto text = json::to_text(*answer);
  if (!text) return Drop{};
  return respond(status::ok, "application/json", std::move(*text));
}

}  // namespace

// Being an external client is not enough: the request must also have come in where ctx is a client
// listener or has account pairing set.
bool native_client(const Context& ctx, const Caller& caller) {
  return caller.external_client && (ctx.client_listener || ctx.account_pairing.has_value());
}

std::optional<Outcome> native_push_route(const Context& ctx, const Request& request,
                                         const Caller& caller) {
  const std::string& method = request.method;
  const std::string_view path = request.path;
  enum class Route { none, register_phone, remove, presence, resolve, wrong_method };
  Route route = Route::none;
  // Only methods named here are claimed. A GET on this path stays at none and yields an empty
  // optional, whereas POST is claimed just to be answered with method_not_allowed.
  if (path == kPush) {
    if (method == "PUT")
      route = Route::register_phone;
    else if (method == "DELETE")
      route = Route::remove;
    else if (method == "POST")
      route = Route::wrong_method;
  } else if (path == kPresence) {
    if (method == "POST")
      route = Route::presence;
    else if (method == "PUT" || method == "DELETE")
      route = Route::wrong_method;
  } else if (method == "GET" && path.starts_with(kResolvePrefix)) {
    // Unlike the two fixed paths, a resolve path with another method is not claimed at all, so it
    // gets no method_not_allowed from here.
    route = Route::resolve;
  }
  if (route == Route::none) return std::nullopt;
  // Answered before the caller is checked, so a wrong method gets the same reply whether or not
  // the device is connected.
  if (route == Route::wrong_method) return Outcome(plain(status::method_not_allowed, ""));
  // This check must stay ahead of the switch: the handlers do not look at the caller themselves.
  if (!native_client(ctx, caller))
    return Outcome(
        client_error(status::unauthorized, "signed_out", "This device is no longer connected."));
  // Kept in a local string because the handlers take the id as a view, which must stay valid until
  // they return.
  const std::string device = client_device_id(caller.bearer);
  switch (route) {
    case Route::register_phone:
      return register_route(ctx, request, device);
    case Route::remove:
      return remove_route(ctx, request, device);
    case Route::presence:
      return presence_route(ctx, request, device);
    // Only resolve can arrive here, since none and wrong_method have returned above; a new Route
    // value without its own case would be treated as a resolve.
    default:
      return resolve_route(ctx, path, device);
  }
}

}  // namespace vok_server::serve
