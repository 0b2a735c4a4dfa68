// The ports a host leaves out (served_host.hpp), each served by a stand-in that refuses what
// it is asked: webhooks, a device's Terminals, the client API and native notifications.
#include "vok_server/served_host.hpp"

#include "vok_core/json/value.hpp"

namespace vok_server {

namespace {

// Webhooks not served: every request is let through to its delivery, which refuses it (the
// server answers 503); no listener is registered.
class NoWebhooks final : public WebhookPort {
 public:
  // Each call allocates its own bool, whose value has no meaning; it is there so that the handle
  // is not null. Turning shared_ptr<const bool> into shared_ptr<const void> keeps the right
  // deleter, so the last holder frees it correctly.
  std::shared_ptr<const void> admit_webhook_request(std::string_view, std::string_view) override {
    return std::make_shared<const bool>(true);
  }
  // This succeeds with nothing inside: the Expected holds a value, and that value is a null
  // pointer. Code that gets it has to test the pointer as well as the Expected before using the
  // listener.
  vok_core::Expected<std::shared_ptr<const void>, HostError> register_webhook_listener(
      std::uint16_t, const std::optional<std::string>&) override {
    return std::shared_ptr<const void>();
  }
  vok_core::Expected<WebhookReply, HostError> receive_webhook(
      std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&,
      std::string_view, const vok_os::sync::CancelToken&) override {
    return std::unexpected(HostError("webhooks are not served here"));
  }
};

// No project Terminal opened by a device.
class NoTerminals final : public TerminalPort {
 public:
  // The answer is the same for every device and route, in step with client_terminal_ref, which has
  // no reference to give, and with forget_client_terminal_routes, which has no stored route to
  // drop.
  bool client_owns_terminal(std::string_view, std::string_view) override { return false; }
  vok_core::Expected<vok_core::json::Value, HostError> client_terminal_ref(
      std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(HostError("that project Terminal route ended"));
  }
  void forget_client_terminal_routes(std::string_view) override {}
};

// Builds the single text shared by the refusing methods of NoClientApi. Each call makes a new
// HostError, which is returned as it is or wrapped in the failure type that the method's signature
// asks for.
HostError client_not_served() {
  return HostError("the client API is not served here");
}

// The client API refused: no mutation stored, none to settle, every view, chat, mutation and
// file an internal failure.
class NoClientApi final : public ClientApiPort {
 public:
  // Zero is a successful count, not a refusal, so asking for a device's counter works even though
  // applying a mutation fails.
  vok_core::Expected<std::uint64_t, HostError> client_mutation_counter(std::string_view,
                                                                       std::string_view) override {
    return std::uint64_t{0};
  }
  vok_core::Expected<void, HostError> resume_client_mutations(
      const vok_os::sync::CancelToken&) override {
    // For Expected<void> the empty braces mean success. Having nothing to resume is not an error,
    // so code that resumes mutations first can carry on with this port.
    return {};
  }
  vok_core::Expected<vok_core::json::Value, HostError> client_view(
      ClientView, std::string_view, const vok_os::sync::CancelToken&) override {
    return std::unexpected(client_not_served());
  }
  vok_core::Expected<std::optional<vok_core::json::Value>, HostError> client_agent_conversations(
      std::string_view, std::string_view) override {
    // The signature allows three outcomes: an error, a success without a value, and a value. The
    // error is chosen here, so an unserved API is not mistaken for an answer that there is nothing
    // to show.
    return std::unexpected(client_not_served());
  }
  vok_core::Expected<vok_core::json::Value, HostError> client_models(
      std::string_view, const vok_os::sync::CancelToken&) override {
    return std::unexpected(client_not_served());
  }
  vok_core::Expected<vok_core::json::Value, ChatCreateFailure> create_client_chat(
      std::string_view, std::string_view, std::string_view,
      const std::optional<vok_protocol::ModelSelection>&,
      const vok_os::sync::CancelToken&) override {
    return std::unexpected(
        ChatCreateFailure{ChatCreateFailure::Kind::internal, client_not_served()});
  }
  vok_core::Expected<vok_protocol::MutationReceipt, MutationFailure> apply_client_mutation(
      std::string_view, const vok_protocol::MutationRequest&,
      const vok_os::sync::CancelToken&) override {
    return std::unexpected(MutationFailure{MutationFailure::Kind::internal, client_not_served()});
  }
  vok_core::Expected<ResultFile, ResultFailure> client_result_file(std::string_view,
                                                                   std::string_view,
                                                                   std::uint64_t) override {
    // The kind is store here, while chats and mutations above fail as internal; the HostError
    // inside is the same.
    return std::unexpected(ResultFailure{ResultFailure::Kind::store, client_not_served()});
  }
};

// Native notifications off: nothing registers, nothing resolves.
class NoNativePush final : public NativePushPort {
 public:
  bool native_push_enabled(const std::optional<std::string>&) override { return false; }
  vok_core::Expected<vok_protocol::NativePushRegistrationResponse, HostError> register_native_push(
      std::string_view, const std::optional<std::string>&,
      const vok_protocol::NativePushRegistrationRequest&) override {
    return std::unexpected(off());
  }
  vok_core::Expected<void, HostError> remove_native_push(std::string_view,
                                                         std::string_view) override {
    return std::unexpected(off());
  }
  vok_core::Expected<void, HostError> present_native_push(
      std::string_view, const vok_protocol::NativePushPresenceRequest&) override {
    return std::unexpected(off());
  }
  vok_core::Expected<vok_protocol::NativePushResolution, HostError> native_push_resolution(
      std::string_view, std::string_view) override {
    return std::unexpected(off());
  }
  void serve_with_tokens(const access::Tokens&) override {}

 private:
  static HostError off() { return HostError("native notifications are not served here"); }
};

}  // namespace

ServedHost not_served(ServedHost host) {
  if (!host.native_push) host.native_push = std::make_shared<NoNativePush>();
  if (!host.webhooks) host.webhooks = std::make_shared<NoWebhooks>();
  if (!host.terminals) host.terminals = std::make_shared<NoTerminals>();
  if (!host.client) host.client = std::make_shared<NoClientApi>();
  // The parameter is a by-value copy, so the caller's own object is untouched, and the return
  // moves it out.
  return host;
}

}  // namespace vok_server
