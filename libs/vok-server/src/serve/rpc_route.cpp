// POST "/rpc": one host method for the owner's page or another computer of the owner.
//
// The route says who calls (the caller's scope, its credential's name and hash, the request's
// Origin) and the host decides the rest: what this caller may call and which private members
// its params carry. A body that is not one JSON document counts as null: the host is called
// with no method and answers why. Errors travel back as text, with credentials and other
// users' paths taken out.
#include <memory>

#include <fmt/format.h>

#include "routes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/release.hpp"
#include "vok_core/json/unreadable.hpp"
#include "vok_core/json/value.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/serve/request_reader.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;

namespace {

Reply rpc_answer(const json::Value& body) {
  return respond(status::ok, "application/json", json::dump(body));
}

// A host method's result as the answer; the result is freed once the answer is written.
Reply rpc_result(json::Value result) {
  auto body = std::make_shared<json::Value>(json::Value::object());
  auto& members = body->get_ref<json::Value::object_t&>();
  members.reserve(2);
  members.emplace_back("ok", true);
  members.emplace_back("result", std::move(result));
  Reply reply = rpc_answer(*body);
  reply.written_from = std::move(body);
  return reply;
}

Reply rpc_failure(std::string text) {
  return rpc_answer(json::Value{{"ok", false}, {"error", std::move(text)}});
}

// The methods a paired client page may call here: its own notifications.
bool device_push_method(std::string_view method) {
  return method == "push_key" || method == "push_add" || method == "push_remove" ||
         method == "push_here";
}

}  // namespace

Reply rpc_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (!caller.authorized() && !caller.external_client) return token_refused();
  // The body is read once, into the one value that is handed on (moved, never copied); a
  // paired device's body may hold only so many values.
  const bool paired = caller.scope < CallerScope::owner;
  auto parsed = paired ? json::parse_or_locate(request.body, kDeviceRpcValueLimit)
                       : json::parse_or_locate(request.body);
  if (!parsed && parsed.error().too_many)
    return rpc_failure(
        fmt::format("the request body holds more than {} values, the most a paired "
                    "device may send",
                    kDeviceRpcValueLimit));
  // A body that is not JSON counts as null: no method, no params.
  json::Value body = parsed ? std::move(*parsed) : json::Value();
  std::string method;
  json::Value params = json::Value::object();
  if (body.is_object()) {
    if (const auto it = body.find("method"); it != body.end() && it->is_string())
      method = it->get<std::string>();
    if (const auto it = body.find("params"); it != body.end()) params = std::move(*it);
  }
  // What is left of it, freed element by element (the library's teardown would double it).
  json::release(body);
  // A paired client page reaches only its own notifications here; the rest of what it may do
  // goes through the client routes.
  if (!caller.authorized() && !device_push_method(method)) return token_refused();

  // The credential's name comes from the reading that classified the caller.
  std::string device = "local";
  if (ctx.tokens()) device = caller.info ? caller.info->name : std::string();
  const HostCaller who{.via = HostCaller::Via::server,
                       .scope = caller.scope,
                       .owner = caller.page_owner(),
                       .device = std::move(device),
                       .origin = std::string(request.header("origin").value_or(""))};

  auto result = ctx.host.methods->call(who, method, std::move(params), ctx.stop);
  if (!result) return rpc_failure(redact_for_caller(result.error().chain(), ctx.user_name));
  return rpc_result(std::move(*result));
}

}  // namespace vok_server::serve
