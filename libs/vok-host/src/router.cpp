// The router: Host::call. It keeps no state and takes no lock; handlers take their own.
//
// Order of one call: the held-chat relay (which declines every call while no chat held on
// another runtime is shown), the exact names, the prefixes "chat_", "copy_" and
// "project_resource" (the full method text goes on), then "unknown method `{method}`".
#include <fmt/format.h>

#include "devices.hpp"
#include "vok_host/host.hpp"
#include "vok_host/methods.hpp"
#include "vok_host/params.hpp"

namespace vok_host {

namespace {

Result<Value> unknown(std::string_view method) {
  return fail(fmt::format("unknown method `{}`", method));
}

// The fixed answers of services this program does not include.
std::optional<std::string> absent_service(std::string_view method) {
  if (method.starts_with("dictation_")) return "Dictation is not included in this app.";
  if (method == "computer_review" || method == "computer_check" || method == "computer_stop" ||
      method == "computer_acknowledge")
    return "this app does not use the computer";
  return std::nullopt;
}

// The device access tokens, when the runtime serves with them.
std::optional<vok_server::access::Tokens> tokens_of(const HostSetup& setup) {
  if (!setup.token_file) return std::nullopt;
  return vok_server::access::Tokens(*setup.token_file);
}

}  // namespace

vok_core::Expected<Value, HostError> Host::call(std::string_view method, Value params,
                                                const CancelToken& cancel) {
  // The relay prelude: no chat held on another runtime is shown here yet, so every call is
  // this runtime's. The relay-only names have no local handler.
  if (auto refusal = methods::relay_refusal(method, std::nullopt)) return fail(*refusal);
  return dispatch(method, std::move(params), cancel);
}

Result<Value> Host::dispatch(std::string_view method, Value params, const CancelToken& cancel) {
  if (const methods::Method* m = methods::find(method)) {
    // The welcome, the conversation views and the session and project methods.
    if (auto answer = conversation_call(method, params, cancel)) return std::move(*answer);

    if (method == "agents" && !params::flag(params, "all", false)) {
      // Only the form for every project is served; the rest falls through to unknown.
    } else if (method == "ext") {
      return ext(params, cancel);
    } else if (method == "send") {
      return send(params, cancel);
    } else if (method == "steer") {
      return steer(params);
    } else if (method == "cancel") {
      return this->cancel(params);
    } else if (method == "approve") {
      return approve(params);
    } else if (method == "command") {
      return command(params, cancel);
    } else if (method == "execution_mode") {
      return execution_mode(params, cancel);
    } else if (method == "trace") {
      return trace_method(params, cancel);
    } else if (method == "context") {
      return context_method(cancel);
    } else if (method == "resource") {
      return fail("resource operations are not available in this program yet");
    } else if (method == "computer_context") {
      return Value();
    } else if (method == "devices_signed_in") {
      return devices::signed_in(tokens_of(setup_));
    } else if (method == "device_sign_out") {
      return devices::sign_out(tokens_of(setup_), params);
    } else if (auto text = absent_service(method)) {
      return fail(*text);
    } else {
      return fail(fmt::format("`{}` is not available in this program yet", m->name));
    }
  }
  switch (methods::prefix_of(method)) {
    case methods::Prefix::chat:
    case methods::Prefix::project_resource:
    case methods::Prefix::copy:
      // The chat family and the project copy receiver know no method yet.
      return unknown(method);
    case methods::Prefix::none:
      break;
  }
  return unknown(method);
}

Result<Value> Host::ext(const Value& params, const CancelToken& cancel) {
  const std::string name = params::text(params, "name");
  auto it = setup_.handlers.find(name);
  if (it == setup_.handlers.end()) return fail(fmt::format("no handler named `{}`", name));
  const auto* window = std::get_if<WindowHandler>(&it->second);
  if (!window)
    return fail(fmt::format("`{}` is a project resource and needs a resource reference", name));
  WindowHandlerCtx ctx{engine_, Emitter(feed_), links_};
  return (*window)(ctx, params::member(params, "params"), cancel);
}

}  // namespace vok_host
