// The default answers of ServedHost that need complete JSON values.
#include "vok_server/served_host.hpp"

#include "vok_core/json/value.hpp"

namespace vok_server {

vok_core::Expected<vok_core::json::Value, HostError> ServedHost::client_terminal_ref(
    std::string_view, std::string_view, std::string_view) {
  return std::unexpected(HostError("that project Terminal route ended"));
}

}  // namespace vok_server
