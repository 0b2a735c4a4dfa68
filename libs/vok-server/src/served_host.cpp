// The refusals of the host interface's client slots (served_host.hpp).
#include "vok_server/served_host.hpp"

#include "vok_core/json/value.hpp"

namespace vok_server {

vok_core::Expected<vok_core::json::Value, HostError> ServedHost::client_terminal_ref(
    std::string_view, std::string_view, std::string_view) {
  return std::unexpected(HostError("that project Terminal route ended"));
}

vok_core::Expected<WebhookReply, HostError> ServedHost::receive_webhook(
    std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&,
    std::string_view, const vok_os::sync::CancelToken&) {
  return std::unexpected(HostError("webhooks are not served here"));
}

namespace {

HostError not_served() {
  return HostError("the client API is not served here");
}

}  // namespace

vok_core::Expected<vok_core::json::Value, HostError> ServedHost::client_view(
    ClientView, std::string_view, const vok_os::sync::CancelToken&) {
  return std::unexpected(not_served());
}

vok_core::Expected<std::optional<vok_core::json::Value>, HostError>
ServedHost::client_agent_conversations(std::string_view, std::string_view) {
  return std::unexpected(not_served());
}

vok_core::Expected<vok_core::json::Value, HostError> ServedHost::client_models(
    std::string_view, const vok_os::sync::CancelToken&) {
  return std::unexpected(not_served());
}

vok_core::Expected<vok_core::json::Value, ChatCreateFailure> ServedHost::create_client_chat(
    std::string_view, std::string_view, std::string_view,
    const std::optional<vok_protocol::ModelSelection>&, const vok_os::sync::CancelToken&) {
  return std::unexpected(ChatCreateFailure{ChatCreateFailure::Kind::internal, not_served()});
}

vok_core::Expected<vok_protocol::MutationReceipt, MutationFailure>
ServedHost::apply_client_mutation(std::string_view, const vok_protocol::MutationRequest&,
                                  const vok_os::sync::CancelToken&) {
  return std::unexpected(MutationFailure{MutationFailure::Kind::internal, not_served()});
}

vok_core::Expected<ResultFile, ResultFailure> ServedHost::client_result_file(std::string_view,
                                                                             std::string_view,
                                                                             std::uint64_t) {
  return std::unexpected(ResultFailure{ResultFailure::Kind::store, not_served()});
}

}  // namespace vok_server
