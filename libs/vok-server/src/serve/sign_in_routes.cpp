// The subscription sign-in routes of paired clients: the claude and codex connections listed
// and signed out, and the sign-in attempts begun, looked at, handed a code and cancelled.
// Each checks the caller first (an external client, else "signed_out"), then what the
// request alone can show, then asks the sign-in port and maps its answer to one fixed reply.
#include <future>

#include "routes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_protocol/provider.hpp"
#include "vok_server/serve/route_helpers.hpp"
#include "vok_server/sign_in.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;

namespace {

constexpr std::string_view kNotHere = "Account connections are not available here.";

Reply not_connected() {
  return client_error(status::unauthorized, "signed_out",
                      "This device is no longer connected. Pair it again.");
}
Reply not_here() {
  return client_error(status::unavailable, "connection_unavailable", kNotHere);
}
Reply no_connection() {
  return client_error(status::not_found, "connection_missing",
                      "That account connection is not available.");
}
Reply attempt_missing() {
  return client_error(status::not_found, "authorization_missing",
                      "This sign-in is no longer available.");
}

std::optional<SignInProgram> program_named(std::string_view id) {
  if (id == "claude") return SignInProgram::claude;
  if (id == "codex") return SignInProgram::codex;
  return std::nullopt;
}

// The fixed answer of a refusal of the service (the sentences name Claude for both).
Reply sign_in_error(const SignInError& error) {
  using Kind = SignInError::Kind;
  switch (error.kind) {
    case Kind::invalid_request:
      return client_error(status::bad_request, "invalid_request",
                          "Check the sign-in request and try again.");
    case Kind::invalid_code:
      return client_error(status::bad_request, "invalid_authorization_code",
                          "Check the sign-in code and try again.");
    case Kind::missing:
      return attempt_missing();
    case Kind::in_progress:
      return client_error(status::conflict, "authorization_in_progress",
                          "Claude is already being connected.");
    case Kind::code_used:
      return client_error(status::conflict, "authorization_code_used",
                          "This sign-in code is already being checked.");
    case Kind::already_connected:
      return client_error(status::conflict, "connection_ready", "Claude is already connected.");
    case Kind::unavailable:
      return client_error(status::unavailable, "connection_unavailable",
                          "Claude is not available here.");
    case Kind::capacity:
      return client_error(status::too_many_requests, "authorization_capacity",
                          "Too many recent sign-ins. Try again shortly.", error.retry_after_s);
    case Kind::failed:
      break;
  }
  return client_error(status::bad_gateway, "authorization_failed",
                      "Claude could not be connected. Try again.");
}

Outcome attempt_answer(const SignInResult<ProviderAttemptView>& view) {
  if (!view) return sign_in_error(view.error());
  auto attempt = provider_attempt(*view);
  if (!attempt) return Drop{};
  auto text = json::to_text(*attempt);
  if (!text) return Drop{};
  return respond(status::ok, "application/json", std::move(*text));
}

Outcome json_answer_of(const auto& record) {
  auto text = json::to_text(record);
  if (!text) return Drop{};
  return respond(status::ok, "application/json", std::move(*text));
}

Outcome connections(const Context& ctx) {
  if (!ctx.sign_in || !ctx.route_id) return not_here();
  // The two checks may each run their program: side by side.
  auto codex = std::async(std::launch::async,
                          [port = ctx.sign_in] { return port->state(SignInProgram::codex); });
  const ProviderState claude = ctx.sign_in->state(SignInProgram::claude);
  const vok_protocol::ProviderConnectionsSnapshot snapshot{
      *ctx.route_id, {provider_connection(false, claude), provider_connection(true, codex.get())}};
  return json_answer_of(snapshot);
}

Outcome disconnect(const Context& ctx, std::string_view provider) {
  if (!ctx.sign_in) return not_here();
  const auto program = program_named(provider);
  if (!program) return no_connection();
  auto state = ctx.sign_in->disconnect(*program);
  if (!state) {
    if (state.error().kind == SignInError::Kind::failed)
      return client_error(status::bad_gateway, "disconnect_failed",
                          "That account could not be disconnected. Try again.");
    return sign_in_error(state.error());
  }
  return json_answer_of(provider_connection(*program == SignInProgram::codex, *state));
}

Outcome begin(const Context& ctx, const Request& request, const Caller& caller,
              std::string_view provider) {
  if (!ctx.sign_in) return not_here();
  const auto program = program_named(provider);
  if (!program) return no_connection();
  auto body = json::from_text<vok_protocol::ProviderAuthorizationBeginRequest>(request.body);
  if (!body)
    return client_error(status::bad_request, "invalid_request",
                        "Check the sign-in request and try again.");
  if (!ctx.route_id || *ctx.route_id != body->route_id)
    return client_error(status::conflict, "route_changed",
                        "This computer connection changed. Reopen it and try again.");
  const std::string device = client_device_id(caller.bearer);
  if (ctx.sign_in_listener.empty()) return not_here();
  return attempt_answer(ctx.sign_in->begin(
      *program, SignInOwner{*ctx.route_id, device, ctx.sign_in_listener}, body->request_id));
}

enum class AttemptCall : std::uint8_t { look, cancel, code };

Outcome on_attempt(const Context& ctx, const Request& request, const Caller& caller,
                   std::string_view attempt, AttemptCall call) {
  if (!ctx.sign_in || !ctx.route_id || ctx.sign_in_listener.empty()) return attempt_missing();
  std::optional<vok_protocol::ProviderAuthorizationCodeRequest> code;
  if (call == AttemptCall::code) {
    auto body = json::from_text<vok_protocol::ProviderAuthorizationCodeRequest>(request.body);
    if (!body)
      return client_error(status::bad_request, "invalid_authorization_code",
                          "Check the sign-in code and try again.");
    code = std::move(*body);
  }
  const std::string device = client_device_id(caller.bearer);
  const SignInOwner owner{*ctx.route_id, device, ctx.sign_in_listener};
  switch (call) {
    case AttemptCall::look:
      return attempt_answer(ctx.sign_in->attempt(owner, attempt));
    case AttemptCall::cancel:
      return attempt_answer(ctx.sign_in->cancel(owner, attempt));
    case AttemptCall::code:
      break;
  }
  return attempt_answer(ctx.sign_in->submit(owner, attempt, code->code));
}

}  // namespace

std::optional<Outcome> sign_in_route(const Context& ctx, const Request& request,
                                     const Caller& caller) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  // Which route, if any, before anything is checked.
  std::function<Outcome()> route;
  if (method == "GET") {
    if (path == "/client/v1/connections") {
      route = [&] { return connections(ctx); };
    } else if (auto attempt = provider_authorization_attempt_path(path)) {
      route = [&, attempt = *attempt] {
        return on_attempt(ctx, request, caller, attempt, AttemptCall::look);
      };
    }
  } else if (method == "DELETE") {
    if (auto attempt = provider_authorization_attempt_path(path)) {
      route = [&, attempt = *attempt] {
        return on_attempt(ctx, request, caller, attempt, AttemptCall::cancel);
      };
    } else if (auto provider = provider_connection_path(path)) {
      route = [&, provider = *provider] { return disconnect(ctx, provider); };
    }
  } else if (method == "POST") {
    if (auto provider = provider_authorization_begin_path(path)) {
      route = [&, provider = *provider] { return begin(ctx, request, caller, provider); };
    } else if (auto attempt = provider_authorization_code_path(path)) {
      route = [&, attempt = *attempt] {
        return on_attempt(ctx, request, caller, attempt, AttemptCall::code);
      };
    }
  }
  if (!route) return std::nullopt;
  if (!caller.external_client) return not_connected();
  return route();
}

}  // namespace vok_server::serve
