// The native push port of the host (vok_server/served_host.hpp): a phone app's registration,
// removal and foreground mark go to the notifier's native relay service; what a tapped
// notification stands for is that service's delivery, checked against the chats in the store
// and the notices open now.
#include <algorithm>
#include <memory>

#include "../conversations.hpp"
#include "../notify/notices.hpp"
#include "../ports.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/native_push_service.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/served_host.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host {

// Turns a tapped notification's attention id into an answer on where to go, and gives the server a
// port that passes native push calls on to the notifier's relay service. The answer starts as
// "resolved" and is raised to "chat" when the delivery's chat is still in the store, or to
// "current" when its notice is still open. The port holds the shared conversations and builds a
// fresh Context per call, so it keeps no push state of its own.
Result<vok_protocol::NativePushResolution> Notices::native_resolution(
    std::string_view owner, std::string_view attention_id) const {
  const auto delivery = VOK_TRY(notifier_->native().resolve(owner, attention_id));
  vok_protocol::NativePushResolution answer{.attention_id = std::string(attention_id),
                                            .state = "resolved",
                                            .chat_id = std::nullopt,
                                            .item_id = std::nullopt};
  // With no delivery for this owner and id, the answer stays "resolved" with neither chat nor
  // item, which is a success and not an error.
  if (!delivery) return answer;
  if (delivery->chat_id) {
    // The chat may have gone since the delivery was made, so its id is copied only if the store
    // still has it. A failed read is returned as an error, not taken for a missing chat.
    auto chat = parts_.engine->store()->sessions().get(*delivery->chat_id);
    if (!chat) return std::unexpected(HostError(chat.error().message()));
    if (*chat) answer.chat_id = delivery->chat_id;
  }
  const auto open = list();
  if (std::ranges::any_of(open, [&](const Notice& n) { return n.id == delivery->notice_id; })) {
    answer.state = "current";
    answer.item_id = delivery->notice_id;
    // An open notice can still lack a chat here, because the delivery named none or the store no
    // longer has it. The attention item with the same id then supplies one.
    if (!answer.chat_id) {
      const auto items =
          vok_interact::attention::list(*parts_.engine, vok_turn::labels::Labels(parts_.labelers));
      const auto item =
          std::ranges::find(items, delivery->notice_id, &vok_interact::attention::Item::id);
      if (item != items.end()) answer.chat_id = item->chat;
    }
    return answer;
  }
  // The notice is closed by now, so item_id stays empty and the chat alone is offered.
  if (answer.chat_id) answer.state = "chat";
  return answer;
}

namespace {

class NativePushPort final : public vok_server::NativePushPort {
 public:
  explicit NativePushPort(std::shared_ptr<Conversations> conversations)
      : conversations_(std::move(conversations)) {}

  bool native_push_enabled(const std::optional<std::string>& route_id) override {
    return service().enabled(route_id);
  }
  Result<vok_protocol::NativePushRegistrationResponse> register_native_push(
      std::string_view device_id, const std::optional<std::string>& route_id,
      const vok_protocol::NativePushRegistrationRequest& request) override {
    return service().register_phone(device_id, route_id, request);
  }
  Status remove_native_push(std::string_view device_id, std::string_view registration_id) override {
    return service().remove(device_id, registration_id);
  }
  Status present_native_push(std::string_view device_id,
                             const vok_protocol::NativePushPresenceRequest& request) override {
    return service().present(device_id, request);
  }
  Result<vok_protocol::NativePushResolution> native_push_resolution(
      std::string_view device_id, std::string_view attention_id) override {
    // The device id goes in as the owner, the same value that register_phone stores as a
    // registration's owner.
    return Context(*conversations_).notices().native_resolution(device_id, attention_id);
  }
  void serve_with_tokens(const vok_server::access::Tokens& tokens) override {
    Context(*conversations_).notices().notifier().use_tokens(tokens);
  }

 private:
  // The Context is a temporary, so the returned reference must belong to something that lives
  // longer than it.
  native_push::NativePush& service() const {
    return Context(*conversations_).notices().notifier().native();
  }

  std::shared_ptr<Conversations> conversations_;
};

}  // namespace

std::shared_ptr<vok_server::NativePushPort> native_push_port(
    std::shared_ptr<Conversations> conversations) {
  return std::make_shared<NativePushPort>(std::move(conversations));
}

}  // namespace vok_host
