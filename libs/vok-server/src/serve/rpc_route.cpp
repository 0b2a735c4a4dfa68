// POST "/rpc": one host method for the owner's page or another computer of the owner.
//
// The caller's params lose every member whose name begins with "_" before the transport adds
// its own (who asked, for "push_add"; whose dictation, for "dictation_…"), so a caller can
// never pose as another. A body that is not one JSON document is refused before any host call. Each
// call is checked against the host's scope table: a paired device session may call only what the
// host gives the device scope. Errors travel back as text, with credentials and other users' paths
// taken out.
#include "routes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/unreadable.hpp"
#include "vok_core/json/value.hpp"
#include "vok_server/access/token_file.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;

namespace {

Reply rpc_answer(const json::Value& body) {
  return respond(status::ok, "application/json", json::dump(body));
}

Reply rpc_failure(std::string text) {
  return rpc_answer(json::Value{{"ok", false}, {"error", std::move(text)}});
}

// A body that is no JSON document is answered as such, with where the reading stopped.
std::string not_json(const json::Unreadable& unreadable) {
  return "the request body is not valid JSON: " + unreadable.error.message() + " at byte " +
         std::to_string(unreadable.offset);
}

}  // namespace

Reply rpc_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (!caller.authorized()) return token_refused();
  auto parsed = json::parse_or_locate(request.body);
  if (!parsed) return rpc_failure(not_json(parsed.error()));
  const json::Value body = std::move(*parsed);
  std::string method;
  json::Value params = json::Value::object();
  if (body.is_object()) {
    if (const auto it = body.find("method"); it != body.end() && it->is_string())
      method = it->get<std::string>();
    if (const auto it = body.find("params"); it != body.end()) params = *it;
  }

  if (method == "attention_go")
    return rpc_failure("only this computer's window opens another runtime's page");

  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end();) {
      if (it.key().starts_with('_')) {
        it = params.erase(it);
      } else {
        ++it;
      }
    }
    if (method == "push_add") {
      std::string by = "local";
      if (const access::Tokens* tokens = ctx.tokens())
        by = tokens->check(caller.token()).value_or("");
      params["_by"] = by;
      params["_origin"] = std::string(request.header("origin").value_or(""));
    } else if (method.size() >= 10 && method.starts_with("dictation_")) {
      params["_dictation_owner"] = "web:" + access::hash(caller.token());
    }
  }

  if (caller.scope < ctx.host->scope_of(method))
    return rpc_failure("a paired device may not call this method");

  auto result = ctx.host->call(method, std::move(params), ctx.stop);
  if (!result) return rpc_failure(redact_for_caller(result.error().chain(), ctx.user_name));
  return rpc_answer(json::Value{{"ok", true}, {"result", std::move(*result)}});
}

}  // namespace vok_server::serve
