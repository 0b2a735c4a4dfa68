// The Terminal port of the host (vok_server/served_host.hpp): the project Terminals a paired
// device opened through its own routes, read from the project routes of the resource family.
#include <memory>

#include "conversations.hpp"
#include "ports.hpp"
#include "resource/family.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_server/served_host.hpp"

namespace vok_host::resource {

namespace {

class DeviceTerminals final : public vok_server::TerminalPort {
 public:
  explicit DeviceTerminals(std::shared_ptr<Conversations> conversations)
      : conversations_(std::move(conversations)) {}

  bool client_owns_terminal(std::string_view device_id, std::string_view route) override {
    return Context(*conversations_).resources().routes().client_owns(device_id, route);
  }

  vok_core::Expected<vok_core::json::Value, vok_server::HostError> client_terminal_ref(
      std::string_view device_id, std::string_view route, std::string_view generation) override {
    auto ref =
        Context(*conversations_).resources().routes().client_ref(device_id, route, generation);
    if (!ref) return std::unexpected(vok_server::HostError(ref.error().message()));
    auto value = vok_core::json::to_value(*ref, vok_core::json::InvalidUtf8::replace);
    if (!value) return std::unexpected(vok_server::HostError(value.error().message()));
    return std::move(*value);
  }

  // Removes the device's Terminal routes and their watches; the Terminals go on.
  void forget_client_terminal_routes(std::string_view device_id) override {
    Context(*conversations_).resources().forget_client_terminal_routes(device_id);
  }

 private:
  std::shared_ptr<Conversations> conversations_;
};

}  // namespace

std::shared_ptr<vok_server::TerminalPort> terminal_port(
    std::shared_ptr<Conversations> conversations) {
  return std::make_shared<DeviceTerminals>(std::move(conversations));
}

}  // namespace vok_host::resource
