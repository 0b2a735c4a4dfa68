// Named OpenAI-compatible endpoints: those registered while running, then VOK_ENDPOINTS.
#include "vok_model/endpoints/endpoint.hpp"

#include <algorithm>
#include <mutex>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_os/env.hpp"

namespace vok_model::endpoints {

namespace {
std::mutex g_mutex;
std::vector<Endpoint> g_registered;
}  // namespace

std::optional<std::string> Endpoint::api_key(const vok_connect::keys::KeySource* keys) const {
  if (key && !vok_core::text::trim_white_space(*key).empty()) return key;
  return keys::api_key(key_var(), keys);
}

std::string Endpoint::key_var() const {
  std::string out;
  for (char c : name) {
    if (c == '-')
      out.push_back('_');
    else
      out.push_back(vok_core::text::ascii_upper(c));
  }
  return out + "_API_KEY";
}

void register_endpoint(Endpoint e) {
  std::lock_guard lock(g_mutex);
  auto it = std::find_if(g_registered.begin(), g_registered.end(),
                         [&](const Endpoint& x) { return x.name == e.name; });
  if (it != g_registered.end())
    *it = std::move(e);
  else
    g_registered.push_back(std::move(e));
}

void unregister_endpoint(std::string_view name) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_registered, [&](const Endpoint& x) { return x.name == name; });
}

std::vector<Endpoint> endpoints() {
  std::vector<Endpoint> out;
  {
    std::lock_guard lock(g_mutex);
    out = g_registered;
  }
  const auto list = vok_os::env::get("VOK_ENDPOINTS");
  if (!list) return out;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(vok_core::text::trim_white_space(entry.substr(0, eq)));
    std::string_view base = vok_core::text::trim_white_space(entry.substr(eq + 1));
    while (base.ends_with('/')) base.remove_suffix(1);
    if (name.empty() || base.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Endpoint& x) { return x.name == name; }))
      continue;
    out.push_back(Endpoint{name, std::string(base), std::nullopt, std::nullopt});
  }
  return out;
}

std::optional<Endpoint> endpoint(std::string_view name) {
  for (auto& e : endpoints())
    if (e.name == name) return std::move(e);
  return std::nullopt;
}

}  // namespace vok_model::endpoints
