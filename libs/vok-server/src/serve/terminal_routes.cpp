// The device's Terminal routes (POST /client/v1/terminals/open, read, write, resize, end): each
// checks what the request alone shows, turns it into one host call for the device (the
// Terminal kinds of the host's resource router behind the device's handle) and shapes the
// answer into the protocol's record. A call's failure answers 409 with the route's fixed text;
// the failure's own text is neither shown nor logged.
#include <optional>

#include "routes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_protocol/terminal.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;
using vok_protocol::DecimalString;

namespace {

constexpr std::string_view kTerminalSignedOut =
    "This device is no longer connected. Pair it again.";
constexpr std::string_view kTerminalDetails = "Check the Terminal details and try again.";
constexpr std::string_view kTerminalNotHere =
    "A browser paired with a code cannot open this computer's Terminal.";

// The Terminal is the owner's and a paired client application's: the owner's own credential
// or an external client's. A session of a browser paired with a code passes the device check
// but is refused here, as "/rpc" refuses it the Terminal methods.
std::optional<Outcome> terminal_refusal(const Caller& caller) {
  if (!caller.device) return client_error(status::unauthorized, "signed_out", kTerminalSignedOut);
  if (!caller.external_client && caller.scope != CallerScope::owner)
    return client_error(status::forbidden, "terminal_not_allowed", kTerminalNotHere);
  return std::nullopt;
}

// What a Terminal call of the device gives up with (its text is only for tests).
using TerminalResult = vok_core::Expected<json::Value, HostError>;

// The caller a device route calls the host as: the owner's Terminal kinds, for that device.
HostCaller device_caller(const Caller& caller) {
  return HostCaller{.via = HostCaller::Via::server,
                    .scope = CallerScope::owner,
                    .owner = std::string(kDeviceOwnerPrefix) + client_device_id(caller.bearer),
                    .device = caller.info ? caller.info->name : std::string(),
                    .origin = {}};
}

// Width and height within 2..1000, the width judged first.
std::optional<std::string_view> size_refusal(std::uint16_t cols, std::uint16_t rows) {
  if (cols < 2 || cols > 1000) return "Terminal width is out of range";
  if (rows < 2 || rows > 1000) return "Terminal height is out of range";
  return std::nullopt;
}

// A position or sequence number: decimal digits within 64 bits, a leading plus sign allowed.
vok_core::Expected<std::uint64_t, HostError> position_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto digits = DecimalString::create(text);
  if (!digits) return std::unexpected(HostError("not a decimal number"));
  auto value = digits->as_u64();
  if (!value) return std::unexpected(HostError("number too large to fit in target type"));
  return *value;
}

// A member of an answer: its text, else none.
std::optional<std::string> text_at(const json::Value& answer, std::string_view key) {
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

vok_core::Expected<std::string, HostError> required_text(const json::Value& answer,
                                                         std::string_view key) {
  auto text = text_at(answer, key);
  if (!text || text->empty())
    return std::unexpected(HostError("Terminal did not return " + std::string(key)));
  return std::move(*text);
}

// A non-negative whole number of the answer, else 0.
DecimalString position_at(const json::Value& answer, std::string_view key) {
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_number_integer()) return DecimalString::of(0);
  if (found->is_number_unsigned()) return DecimalString::of(found->get<std::uint64_t>());
  const auto value = found->get<std::int64_t>();
  return DecimalString::of(value < 0 ? 0 : static_cast<std::uint64_t>(value));
}

bool true_at(const json::Value& answer, std::string_view key) {
  const auto found = answer.find(key);
  return found != answer.end() && *found == json::Value(true);
}

// The host's "resource" call of one Terminal kind on the device's handle.
TerminalResult terminal_call(const Context& ctx, const Caller& caller, std::string_view handle,
                             std::string_view generation, std::string_view kind,
                             json::Value input) {
  const std::string device = client_device_id(caller.bearer);
  auto ref = ctx.host.terminals->client_terminal_ref(device, handle, generation);
  if (!ref) return std::unexpected(ref.error());
  json::Value params{{"ref", std::move(*ref)},
                     {"operation", {{"kind", std::string(kind)}, {"input", std::move(input)}}}};
  return ctx.host.methods->call(device_caller(caller), "resource", std::move(params), ctx.stop);
}

template <class T>
Outcome answer_with(const T& record) {
  auto text = json::to_text(record);
  if (!text) return Drop{};
  return respond(status::ok, "application/json", std::move(*text));
}

Outcome accepted() {
  return answer_with(vok_protocol::TerminalOperationResponse{.accepted = true});
}

vok_core::Expected<vok_protocol::TerminalOpenResponse, HostError> open_terminal(
    const Context& ctx, const Caller& caller, const vok_protocol::TerminalOpenRequest& request) {
  if (auto refusal = size_refusal(request.cols, request.rows))
    return std::unexpected(HostError(std::string(*refusal)));
  json::Value params{{"project", request.project_id},
                     {"place", request.computer.value_or("")},
                     {"cols", request.cols},
                     {"rows", request.rows},
                     {"big", request.copy_large_project}};
  auto answer = ctx.host.methods->call(device_caller(caller), "project_terminal_open",
                                       std::move(params), ctx.stop);
  if (!answer) return std::unexpected(answer.error());
  const json::Value& a = *answer;
  vok_protocol::TerminalOpenResponse out;
  const auto ref = a.find("ref");
  std::optional<std::string> handle;
  if (ref != a.end() && ref->is_object()) {
    const auto authority = ref->find("authority");
    if (authority != ref->end() && authority->is_object()) handle = text_at(*authority, "route");
  }
  if (!handle) return std::unexpected(HostError("confirm the project copy in VOK Reduzuv"));
  out.handle = std::move(*handle);
  const std::string place = text_at(a, "place").value_or("This computer");
  out.generation = VOK_TRY(required_text(a, "generation"));
  out.cwd = VOK_TRY(required_text(a, "cwd"));
  out.history = text_at(a, "history").value_or("");
  out.cursor = position_at(a, "cursor");
  out.ended = true_at(a, "ended");
  out.reattached = true_at(a, "reattached");
  const auto project = a.find("project");
  const json::Value none = json::Value::object();
  const json::Value& p = project != a.end() && project->is_object() ? *project : none;
  out.project.id = VOK_TRY(required_text(p, "id"));
  out.project.name = VOK_TRY(required_text(p, "name"));
  out.project.computer = place;
  out.project.has_folder = true;
  out.computer = place;
  return out;
}

}  // namespace

Outcome terminal_open_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (auto refused = terminal_refusal(caller)) return std::move(*refused);
  const auto body = json::from_text<vok_protocol::TerminalOpenRequest>(request.body);
  if (!body) return client_error(status::bad_request, "invalid_request", kTerminalDetails);
  auto opened = open_terminal(ctx, caller, *body);
  if (!opened)
    return client_error(status::conflict, "terminal_unavailable",
                        "This Terminal is not available. Check the project and computer.");
  return answer_with(*opened);
}

Outcome terminal_read_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (auto refused = terminal_refusal(caller)) return std::move(*refused);
  const auto body = json::from_text<vok_protocol::TerminalReadRequest>(request.body);
  if (!body) return client_error(status::bad_request, "invalid_request", kTerminalDetails);
  const auto stale = [] {
    return client_error(status::conflict, "terminal_stale", "This Terminal changed. Reopen it.");
  };
  const auto after = position_of(body->after);
  if (!after) return stale();
  auto answer = terminal_call(ctx, caller, body->handle, body->generation, "terminal_read",
                              json::Value{{"generation", body->generation}, {"after", *after}});
  if (!answer) return stale();
  vok_protocol::TerminalReadResponse out;
  auto generation = required_text(*answer, "generation");
  if (!generation) return stale();
  out.generation = std::move(*generation);
  out.data = text_at(*answer, "data").value_or("");
  out.base = position_at(*answer, "base");
  out.cursor = position_at(*answer, "cursor");
  out.gap = true_at(*answer, "gap");
  out.ended = true_at(*answer, "ended");
  return answer_with(out);
}

Outcome terminal_write_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (auto refused = terminal_refusal(caller)) return std::move(*refused);
  const auto body = json::from_text<vok_protocol::TerminalWriteRequest>(request.body);
  if (!body)
    return client_error(status::bad_request, "invalid_request",
                        "Check the Terminal input and try again.");
  const auto refused = [] {
    return client_error(status::conflict, "terminal_write_refused",
                        "This Terminal did not accept that input. Reopen it before typing again.");
  };
  // The size first, before the sequence is read.
  if (body->data.size() > vok_protocol::kTerminalWriteBytes) return refused();
  const auto sequence = position_of(body->sequence);
  if (!sequence) return refused();
  if (!terminal_call(ctx, caller, body->handle, body->generation, "terminal_write",
                     json::Value{{"sequence", *sequence}, {"data", body->data}}))
    return refused();
  return accepted();
}

Outcome terminal_resize_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (auto refused = terminal_refusal(caller)) return std::move(*refused);
  const auto body = json::from_text<vok_protocol::TerminalResizeRequest>(request.body);
  if (!body)
    return client_error(status::bad_request, "invalid_request",
                        "Check the Terminal size and try again.");
  const auto stale = [] {
    return client_error(status::conflict, "terminal_stale", "This Terminal changed. Reopen it.");
  };
  if (size_refusal(body->cols, body->rows)) return stale();
  if (!terminal_call(ctx, caller, body->handle, body->generation, "terminal_resize",
                     json::Value{{"cols", body->cols}, {"rows", body->rows}}))
    return stale();
  return accepted();
}

Outcome terminal_end_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (auto refused = terminal_refusal(caller)) return std::move(*refused);
  const auto body = json::from_text<vok_protocol::TerminalEndRequest>(request.body);
  if (!body) return client_error(status::bad_request, "invalid_request", kTerminalDetails);
  if (!terminal_call(ctx, caller, body->handle, body->generation, "terminal_close",
                     json::Value::object()))
    return client_error(status::conflict, "terminal_stale", "This Terminal already ended.");
  return accepted();
}

}  // namespace vok_server::serve
