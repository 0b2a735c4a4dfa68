// Named OpenAI-compatible endpoints: those registered while running (in registration
// order) and those listed in VOK_ENDPOINTS as comma-separated name=base pairs (names and
// addresses trimmed, trailing "/" removed; a name already known is skipped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_connect::keys {
class KeySource;
}

namespace vok_model::endpoints {

struct Endpoint {
  std::string name;
  std::string base;
  std::optional<std::string> key;       // the endpoint's own key
  std::optional<std::uint32_t> window;  // configured context window

  // The own key when not blank, else the key under key_var() (environment, then `keys`).
  std::optional<std::string> api_key(const vok_connect::keys::KeySource* keys) const;
  // The name upper-cased, "-" as "_", then "_API_KEY".
  std::string key_var() const;
};

void register_endpoint(Endpoint endpoint);  // replaces one of the same name
void unregister_endpoint(std::string_view name);
std::vector<Endpoint> endpoints();
std::optional<Endpoint> endpoint(std::string_view name);

}  // namespace vok_model::endpoints
