// The managed-integration tool source (integrations.hpp).
#include "vok_cloud/integrations.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/random.hpp"
#include "vok_net/base64.hpp"

namespace vok_cloud {

namespace {

using vok_tools::ActionDescriptor;
using vok_tools::AdapterError;

// The two action names, used both to describe the actions and to tell them apart in run(). The
// parameter descriptions in actions() spell "integration.list" out as plain text, so a rename has
// to change those too.
constexpr std::string_view kList = "integration.list";
constexpr std::string_view kRun = "integration.run";

// A reply that is not an object and one that lacks the key both give null, so integration_list()
// can set its members without checking the replies first.
Value member_or_null(const Value& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? Value(nullptr) : *it;
}

// An unset callback counts as signed out; calling it untested would throw.
bool signed_in(const Cloud& cloud) {
  return cloud.account().signed_in && cloud.account().signed_in();
}

// Only the message survives the change of type. A caller that has to tell error kinds apart must
// do so before this.
AdapterError tool_error(const CloudError& e) {
  return AdapterError::Tool{e.message()};
}

}  // namespace

// The nonce is the SHA-256, in hex, of salt, colon and invocation: salt "s" and invocation "i1"
// hash "s:i1". The same pair always gives the same nonce, so asking again for one invocation sends
// the same value. The salt itself is not sent.
std::string turn_nonce(std::string_view salt, std::string_view invocation) {
  std::string text(salt);
  text += ':';
  text += invocation;
  return vok_core::hash::sha256_hex(text);
}

// Joins two replies into one value. Both requests must succeed, since either error ends the call,
// but a member missing from a reply only becomes null. The catalog's "offers" appear as
// "integrations".
CloudResult<Value> integration_list(const Cloud& cloud, const CancelToken& cancel) {
  const Value catalog =
      VOK_TRY(cloud.call_json("GET", "/v1/plugins/catalog", std::nullopt, cancel));
  const Value connections =
      VOK_TRY(cloud.call_json("GET", "/v1/plugins/connections", std::nullopt, cancel));
  Value out = Value::object();
  out["integrations"] = member_or_null(catalog, "offers");
  out["connections"] = member_or_null(connections, "connections");
  return out;
}

// Gets the cloud's turn for one invocation. The salt is read from the secret store, or made and
// saved on first use, and only the nonce derived from it goes out. The turn returned is what
// integration_run() and integration_release() need.
CloudResult<std::string> integration_turn(const Cloud& cloud, std::string_view invocation,
                                          const CancelToken& cancel) {
  const auto& secrets = cloud.secrets();
  if (!secrets) return std::unexpected(CloudError("the secret store is not available"));
  auto stored = secrets->get(kSaltItem);
  if (!stored) return std::unexpected(CloudError(stored.error().message()));
  std::string salt;
  // An empty stored salt is treated like a missing one and replaced.
  if (*stored && !(*stored)->empty()) {
    salt = std::move(**stored);
  } else {
    unsigned char bytes[32];
    if (!vok_core::random::fill(bytes, sizeof bytes))
      return std::unexpected(CloudError("VOK could not create integration state."));
    // The length is passed explicitly because random bytes may contain zeros, which would cut a C
    // string short. The encoding makes them text for the secret store.
    salt = vok_net::base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // The salt is saved before it is used. If saving fails, the call ends here; going on would
    // send a nonce that a later call, with another salt, could not derive again.
    if (auto set = secrets->set(kSaltItem, salt); !set)
      return std::unexpected(CloudError(set.error().message()));
  }
  const Value reply = VOK_TRY(cloud.call_json(
      "POST", "/v1/plugins/turns", Value{{"nonce", turn_nonce(salt, invocation)}}, cancel));
  if (!reply.is_object() || !reply.contains("turn") || !reply["turn"].is_string())
    return std::unexpected(CloudError("VOK Cloud did not bind this action."));
  return reply["turn"].get<std::string>();
}

// Sends one operation under a turn from integration_turn(). The connection travels as "binding",
// and the invocation should be the one the turn was asked for.
CloudResult<Value> integration_run(const Cloud& cloud, std::string_view turn,
                                   std::string_view connection, std::string_view offer,
                                   std::string_view operation, std::string_view invocation,
                                   const Value& arguments, const CancelToken& cancel) {
  Value body = Value::object();
  body["turn"] = std::string(turn);
  body["binding"] = std::string(connection);
  body["offer"] = std::string(offer);
  body["operation"] = std::string(operation);
  body["invocation"] = std::string(invocation);
  body["arguments"] = arguments;
  return cloud.call_json("POST", "/v1/plugins/execute", body, cancel);
}

void integration_release(const Cloud& cloud, std::string_view turn, const CancelToken& cancel) {
  // The release is best effort: the cloud lets an unreleased turn lapse on its own. The turn is
  // the cloud's text, escaped so that it names one path segment and nothing else.
  (void)cloud.call("DELETE", "/v1/plugins/turns/" + encode(turn), std::nullopt, cancel);
}

std::vector<ActionDescriptor> ManagedIntegrationAdapter::actions() {
  using vok_core::action::RiskTier;
  Value list_schema = Value::object();
  list_schema["type"] = "object";
  list_schema["additionalProperties"] = false;
  list_schema["properties"] = Value::object();
  Value run_schema = Value::object();
  run_schema["type"] = "object";
  run_schema["additionalProperties"] = false;
  // Four plain strings in braces become a JSON array. These names must match the properties added
  // below, and run() checks each of them again itself.
  run_schema["required"] = {"connection", "offer", "operation", "arguments"};
  Value props = Value::object();
  // Writes into `props` by reference. `props` is moved into the schema after the last call, so a
  // new property has to be added before that.
  auto prop = [&](const char* key, const char* type, const char* description) {
    Value p = Value::object();
    p["type"] = type;
    p["description"] = description;
    props[key] = std::move(p);
  };
  prop("connection", "string", "Connection id from integration.list");
  prop("offer", "string", "Integration id paired with that connection from integration.list");
  prop("operation", "string", "Reviewed action id from integration.list");
  prop("arguments", "object", "Arguments required by that reviewed action");
  run_schema["properties"] = std::move(props);
  auto list = ActionDescriptor::create(
                  std::string(kList),
                  "list the integrations connected to this VOK Account and their reviewed actions",
                  RiskTier::Observe)
                  .with_input_schema(std::move(list_schema));
  auto run = ActionDescriptor::create(std::string(kRun),
                                      "run one reviewed action through a connected integration",
                                      RiskTier::Mutate)
                 .with_input_schema(std::move(run_schema));
  // One action name stands for every operation of every connected service, so an approval given
  // for one call says little about the next.
  run.ask_each_time = true;
  return {std::move(list), std::move(run)};
}

// Looks only at the sign-in and sends nothing, so a healthy answer does not mean that the cloud
// can be reached.
vok_tools::AdapterHealth ManagedIntegrationAdapter::health(const CancelToken&) {
  if (signed_in(*cloud_)) return {"your connected VOK Account integrations", true};
  return {"sign in to VOK to use managed integrations", false};
}

std::optional<std::string> ManagedIntegrationAdapter::summary() {
  return "reviewed actions from services connected in Settings";
}

// Lists the integrations or runs one operation. A run checks its whole input before the first
// request, then takes a turn, executes under it and gives it back.
vok_tools::Result<vok_tools::ActionOutput> ManagedIntegrationAdapter::run(
    std::string_view action, Value input, const vok_tools::RunCtx& ctx, const CancelToken& cancel) {
  if (action == kList) {
    auto listed = integration_list(*cloud_, cancel);
    if (!listed) return std::unexpected(tool_error(listed.error()));
    return vok_tools::ActionOutput(std::move(*listed));
  }
  if (action != kRun) return std::unexpected(AdapterError::UnknownAction{std::string(action)});

  // Missing, non-text and empty values all give nullopt, so each becomes the same "is required"
  // error.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::nullopt;
    return it->get<std::string>();
  };
  const auto connection = text("connection");
  if (!connection) return std::unexpected(AdapterError::bad_input(kRun, "connection is required"));
  const auto offer = text("offer");
  if (!offer) return std::unexpected(AdapterError::bad_input(kRun, "offer is required"));
  const auto operation = text("operation");
  if (!operation) return std::unexpected(AdapterError::bad_input(kRun, "operation is required"));
  auto args = input.is_object() ? input.find("arguments") : input.end();
  if (!input.is_object() || args == input.end() || !args->is_object())
    return std::unexpected(AdapterError::bad_input(kRun, "arguments must be an object"));
  // The invocation id is needed twice, for the turn's nonce and in the request body, so a run
  // cannot start without one.
  if (!ctx.invocation)
    return std::unexpected(AdapterError::Tool{"VOK did not create an invocation id"});

  auto turn = integration_turn(*cloud_, *ctx.invocation, cancel);
  if (!turn) return std::unexpected(tool_error(turn.error()));
  auto ran = integration_run(*cloud_, *turn, *connection, *offer, *operation, *ctx.invocation,
                             *args, cancel);
  // Released before the result is looked at, so that a failed run gives its turn back too.
  integration_release(*cloud_, *turn, cancel);
  if (!ran) return std::unexpected(tool_error(ran.error()));
  // Read before the next statement moves the reply away.
  const bool unknown = ran->is_object() && ran->contains("state") && (*ran)["state"].is_string() &&
                       (*ran)["state"] == "effect_unknown";
  vok_tools::ActionOutput output(std::move(*ran));
  // An unconfirmed outcome is still returned as output, with an effect attached that forbids a
  // retry: the action may already have taken place, and a second run could repeat it. For turn
  // "t1" the effect's id is "integration:t1".
  if (unknown) {
    vok_core::invocation::ExternalEffect effect;
    effect.id = "integration:" + *turn;
    effect.state = vok_core::invocation::ExternalEffectState::Unconfirmed;
    effect.retry_allowed = false;
    effect.user_message =
        "VOK could not confirm whether the integration action completed. Check the connected "
        "service before trying again.";
    output = std::move(output).with_effect(std::move(effect));
  }
  return output;
}

// Signed out, there are no tools to offer. The sign-in is asked on each call, so the list follows
// it, and each new adapter shares the same cloud.
std::vector<std::shared_ptr<vok_tools::Adapter>> ManagedIntegrations::adapters() {
  if (!signed_in(*cloud_)) return {};
  return {std::make_shared<ManagedIntegrationAdapter>(cloud_)};
}

}  // namespace vok_cloud
