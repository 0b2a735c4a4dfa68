// The client routes of paired devices: their views (home, chats, one conversation, projects,
// computers, agents and an agent's conversations, models), new chats, mutations and result
// downloads. Each checks the device first ("signed_out"), then what the request alone can
// show (a body that does not read, an epoch or digest that does not match), then asks the host
// and maps its answer to one fixed reply; a failure without an answer of its own closes the
// connection without one.
#include "routes.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_protocol/mutations.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;

namespace {

constexpr std::string_view kTarget = "vok_server::client";
constexpr std::string_view kChatsPrefix = "/client/v1/chats/";
// 50 MiB in bytes (50 × 1,048,576), handed to the host as the largest result it may return.
constexpr std::uint64_t kResultLimit = 52'428'800;

Reply signed_out() {
  return client_error(status::unauthorized, "signed_out",
                      "This device is no longer connected. Pair it again.");
}

Outcome json_answer(const json::Value& value) {
  return respond(status::ok, "application/json", json::dump(value));
}

// The process's result downloads: at most four at once, a fifth refused at once.
vok_os::sync::Semaphore& download_permits() {
  // A function-local static is created once, on first use, and shared by all threads, so the four
  // permits are counted across all connections.
  static vok_os::sync::Semaphore permits(4);
  return permits;
}

Outcome view_answer(const Context& ctx, ClientView which, std::string_view argument) {
  auto answer = ctx.host.client->client_view(which, argument, ctx.stop);
  if (!answer) return Drop{};
  return json_answer(*answer);
}

// The host's answer has two layers: an outer failure drops the connection, while a successful but
// empty answer means the agent is gone and gets a 404.
Outcome agent_conversations(const Context& ctx, const std::string& project,
                            const std::string& agent) {
  auto answer = ctx.host.client->client_agent_conversations(project, agent);
  if (!answer) return Drop{};
  if (!*answer)
    return client_error(status::not_found, "agent_missing", "That agent is no longer available.");
  return json_answer(**answer);
}

// Without a route id there is nothing to ask the host about, so this is answered before the host
// is called.
Outcome models(const Context& ctx) {
  if (!ctx.route_id)
    return client_error(status::unavailable, "models_unavailable",
                        "Models are not available on this connection.");
  auto answer = ctx.host.client->client_models(*ctx.route_id, ctx.stop);
  if (!answer) return Drop{};
  return json_answer(*answer);
}

// The cast matters where `char` is signed: there the byte 0xC3 is -61, which would pass as below
// 0x80.
bool ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Creates a chat under the caller's device id. A body that does not read, an empty project and a
// bad request id share one refusal; only failures the host reports get more specific replies.
Outcome new_chat(const Context& ctx, const Request& request, const Caller& caller) {
  const Reply refused =
      client_error(status::bad_request, "invalid_request", "Choose a project and try again.");
  auto body = json::from_text<vok_protocol::NewChatRequest>(request.body);
  if (!body || body->project.empty()) return refused;
  // The id is optional, but once sent it must be 1 to 128 ASCII bytes: 128 pass, 129 are refused,
  // and an empty one is refused rather than replaced.
  if (body->request_id &&
      (body->request_id->empty() || body->request_id->size() > 128 || !ascii(*body->request_id)))
    return refused;
  // A device that sends no id gets a new random one on each attempt, so a repeat of its request
  // cannot be matched to the first by id. A device that wants that has to send its own.
  const std::string request_id = body->request_id.value_or(vok_core::ids::random_uuid());
  auto made = ctx.host.client->create_client_chat(client_device_id(caller.bearer), body->project,
                                                  request_id, body->model, ctx.stop);
  if (made) return json_answer(*made);
  switch (made.error().kind) {
    case ChatCreateFailure::Kind::request_conflict:
      return client_error(status::conflict, "request_conflict",
                          "Keep the original choices or start a new chat.");
    case ChatCreateFailure::Kind::model_unavailable:
      return client_error(status::conflict, "model_unavailable",
                          "That model is no longer available here. Choose another one.");
    case ChatCreateFailure::Kind::internal:
      break;
  }
  return Drop{};
}

// The order of checks decides which reply a device sees: unreadable body, then epoch, then digest.
// The host is asked to apply the change only after all three pass.
Outcome mutation(const Context& ctx, const Request& request, const Caller& caller) {
  auto body = json::from_text<vok_protocol::MutationRequest>(request.body);
  if (!body)
    return client_error(status::bad_request, "invalid_request",
                        "That change could not be read. Update this device and try again.");
  // The expected epoch is computed from the bearer presented with this request, so a change
  // prepared under another epoch stops here, before it can reach the host's counter checks.
  if (body->epoch != client_mutation_epoch(caller.bearer))
    return client_error(status::conflict, "mutation_epoch",
                        "This connection changed. Refresh before trying again.");
  // The digest of the input as the device wrote it: its members in the order received.
  if (access::hash(json::dump(*body->input)) != body->input_digest)
    return client_error(status::bad_request, "input_digest",
                        "That change was not accepted. Refresh and try again.");
  // The device is identified by its bearer, not by anything in the body, so a body cannot name
  // another device.
  auto receipt =
      ctx.host.client->apply_client_mutation(client_device_id(caller.bearer), *body, ctx.stop);
  if (receipt) {
    auto text = json::to_text(*receipt);
    // The host has already returned a receipt here, so the connection is dropped rather than
    // answered with a refusal that would suggest the change was not taken.
    if (!text) return Drop{};
    return respond(status::ok, "application/json", std::move(*text));
  }
  using Kind = MutationFailure::Kind;
  switch (receipt.error().kind) {
    case Kind::invalid_counter:
      return client_error(status::bad_request, "invalid_counter",
                          "Pair this device again before sending more changes.");
    case Kind::counter_conflict:
      return client_error(
          status::conflict, "counter_conflict",
          "This change conflicts with an earlier one. Refresh before trying again.");
    case Kind::counter_gap:
      return client_error(status::conflict, "counter_gap",
                          "A previous change is still settling. Refresh before trying again.");
    case Kind::already_applied:
      return client_error(status::conflict, "already_applied",
                          "That change was already accepted. Refreshing will show its result.");
    case Kind::unsupported_operation:
      return client_error(status::bad_request, "unsupported_operation",
                          "Update this device before using that action.");
    case Kind::model_unavailable:
      return client_error(status::conflict, "model_unavailable",
                          "That model is no longer available here. Choose another one.");
    case Kind::chat_busy:
      return client_error(status::conflict, "chat_busy",
                          "Wait for this reply to finish before changing the model.");
    // Unlike in `new_chat`, an internal failure is answered: it leaves the switch, is logged, and
    // the device is told to retry the same request because the outcome is unconfirmed.
    case Kind::internal:
      break;
  }
  vok_os::log::warn(kTarget, "could not retain the client change",
                    {{"error", receipt.error().error.chain()}});
  return client_error(status::unavailable, "mutation_unavailable",
                      "Could not confirm this change. Retry the same request.");
}

// Sends one result file as an attachment. The permit is taken before the host is asked for the
// file, so the limit also covers the work of opening it, and a refused request costs the host
// nothing.
Outcome download(const Context& ctx, const std::string& chat, const std::string& result) {
  auto permit = download_permits().try_acquire();
  if (!permit)
    return client_error(status::too_many_requests, "result_busy",
                        "Another result is opening. Try again.");
  auto file = ctx.host.client->client_result_file(chat, result, kResultLimit);
  if (!file) {
    using Kind = ResultFailure::Kind;
    switch (file.error().kind) {
      // A missing chat and a missing result get the same reply, so the device is not told which of
      // the two is gone.
      case Kind::chat_missing:
      case Kind::result_missing:
        return client_error(status::not_found, "result_missing",
                            "That result is no longer available.");
      case Kind::too_large:
        return client_error(status::content_too_large, "result_too_large",
                            "This result is too large to open on this device.");
      // A store failure leaves the switch to be logged with its full cause, while the device sees
      // only the general reply.
      case Kind::store:
        break;
    }
    vok_os::log::error(kTarget, "could not read client result: " + file.error().error.chain());
    return client_error(status::internal_error, "result_unavailable",
                        "That result could not be opened. Try again.");
  }
  // The cleaned name is the one used from here on: it goes inside a quoted header value, and the
  // content type is chosen from it too.
  const std::string name = safe_download_name(file->name);
  Reply head = respond_with(status::ok, std::string(client_result_mime(file->kind, name)),
                            "Content-Disposition: attachment; filename=\"" + name + "\"\r\n", {});
  // The permit travels with the file in the outcome, so the download keeps counting against the
  // limit after this function returns, until the last owner of the permit lets it go.
  return Download{std::move(head), std::make_shared<ResultFile>(std::move(*file)),
                  std::make_shared<vok_os::sync::Semaphore::Permit>(std::move(*permit))};
}

}  // namespace

// None means that no route here matches the method and path, leaving the request to the caller. A
// match always gives an outcome, if only "signed_out". Paths are compared before the device is
// checked, so an unknown path gives none even to an unpaired caller.
std::optional<Outcome> client_route(const Context& ctx, const Request& request,
                                    const Caller& caller) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (method == "POST") {
    if (path == "/client/v1/chats")
      return caller.device ? new_chat(ctx, request, caller) : Outcome(signed_out());
    if (path == "/client/v1/mutations")
      return caller.device ? mutation(ctx, request, caller) : Outcome(signed_out());
    // A POST to a path served only for GET ends here as no match, not as a refusal of the method.
    return std::nullopt;
  }
  if (method != "GET") return std::nullopt;
  std::optional<Outcome> out;
  // Runs `route` only for a paired device, and at once, before returning. That is why the lambdas
  // below may capture `parts` and `chat` by reference.
  auto needs_device = [&](auto route) -> Outcome {
    if (!caller.device) return signed_out();
    return route();
  };
  if (path == "/client/v1/home")
    return needs_device([&] { return view_answer(ctx, ClientView::home, {}); });
  if (path == "/client/v1/chats")
    return needs_device([&] { return view_answer(ctx, ClientView::chats, {}); });
  if (path == "/client/v1/agents")
    return needs_device([&] { return view_answer(ctx, ClientView::agents, {}); });
  if (auto parts = client_agent_conversations_path(path))
    return needs_device([&] { return agent_conversations(ctx, parts->first, parts->second); });
  if (path == "/client/v1/models") return needs_device([&] { return models(ctx); });
  if (path == "/client/v1/computers")
    return needs_device([&] { return view_answer(ctx, ClientView::computers, {}); });
  if (path == "/client/v1/projects")
    return needs_device([&] { return view_answer(ctx, ClientView::projects, {}); });
  // Must stay ahead of the chats prefix below, which takes every remaining GET path under it as a
  // conversation.
  if (auto parts = client_result_path(path))
    return needs_device([&] { return download(ctx, parts->first, parts->second); });
  // What follows the prefix is the conversation's name: "/client/v1/chats/abc" asks for "abc". The
  // list itself, without the final slash, was matched above. `chat` is a view into the request's
  // path, so nothing is copied.
  if (path.starts_with(kChatsPrefix)) {
    std::string_view chat = path;
    while (chat.starts_with(kChatsPrefix)) chat.remove_prefix(kChatsPrefix.size());
    return needs_device([&] { return view_answer(ctx, ClientView::conversation, chat); });
  }
  return out;
}

}  // namespace vok_server::serve
