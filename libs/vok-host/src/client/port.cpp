// The client API port of the host (vok_server/served_host.hpp): what the client server's
// routes ask for a paired device, answered by the host's client API (api.hpp).
#include <memory>

#include "../conversations.hpp"
#include "../ports.hpp"
#include "api.hpp"
#include "vok_core/json/value.hpp"
#include "vok_server/served_host.hpp"

namespace vok_host::client {

namespace {

// Adapts the server's port interface to the host's client API. Each override looks the Api up
// through the shared Conversations and returns its result untouched, so checks, locking and error
// choice belong in Api rather than here.
class ClientPort final : public vok_server::ClientApiPort {
 public:
  // The pointer must not be null, since api() dereferences it without a check on every call.
  explicit ClientPort(std::shared_ptr<Conversations> conversations)
      : conversations_(std::move(conversations)) {}

  vok_core::Expected<std::uint64_t, HostError> client_mutation_counter(
      std::string_view device, std::string_view epoch) override {
    return api().counter(device, epoch);
  }
  vok_core::Expected<void, HostError> resume_client_mutations(const CancelToken& cancel) override {
    return api().resume(cancel);
  }
  vok_core::Expected<Value, HostError> client_view(ClientView view, std::string_view argument,
                                                   const CancelToken& cancel) override {
    return api().view(view, argument, cancel);
  }
  // There are three outcomes to keep apart: an error, a success holding an empty optional, and a
  // success holding a Value.
  vok_core::Expected<std::optional<Value>, HostError> client_agent_conversations(
      std::string_view project, std::string_view agent) override {
    return api().agent_conversations(project, agent);
  }
  vok_core::Expected<Value, HostError> client_models(std::string_view route_id,
                                                     const CancelToken& cancel) override {
    return api().models(route_id, cancel);
  }
  vok_core::Expected<Value, ChatCreateFailure> create_client_chat(
      std::string_view device, std::string_view project, std::string_view request_id,
      const std::optional<vok_protocol::ModelSelection>& model,
      const CancelToken& cancel) override {
    return api().create_chat(device, project, request_id, model, cancel);
  }
  vok_core::Expected<vok_protocol::MutationReceipt, MutationFailure> apply_client_mutation(
      std::string_view device, const vok_protocol::MutationRequest& request,
      const CancelToken& cancel) override {
    return api().apply(device, request, cancel);
  }
  vok_core::Expected<vok_server::ResultFile, ResultFailure> client_result_file(
      std::string_view chat, std::string_view result, std::uint64_t max_bytes) override {
    return api().result_file(chat, result, max_bytes);
  }

 private:
  // The Context is a temporary destroyed when this returns, so client() has to refer to an Api
  // that lives outside it. Callers use the reference at once and do not store it.
  Api& api() const { return Context(*conversations_).client(); }

  // Shared ownership keeps the Conversations alive for as long as the server holds this port.
  std::shared_ptr<Conversations> conversations_;
};

}  // namespace

// ClientPort is local to this file, so other code obtains one here and sees just the interface.
std::shared_ptr<vok_server::ClientApiPort> client_port(
    std::shared_ptr<Conversations> conversations) {
  return std::make_shared<ClientPort>(std::move(conversations));
}

}  // namespace vok_host::client
